// The folder that holds the generated certificate and SSH host keys.
#pragma once

#include <string>

#include "base/error.hpp"

namespace tessaline::cert {

// $TESSALINE_KEY_DIR when set and not empty, else "Tessaline" in the per-user
// configuration folder (a folder "tessaline" left there by older versions is
// renamed first). The folder and its missing parents are created with mode
// 0700.
base::Result<std::string> KeyDir();

}  // namespace tessaline::cert
