// Writing new key and certificate files.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tessaline::cert {

// The folder part of a file path ("." for a bare file name).
std::string parentDir(const std::string& path);

// Creates `path`, which must not exist yet, with the permission bits `mode`,
// writes `bytes` and flushes them to disk. A file that could not be written
// completely is removed again.
base::Error writeNewFile(const std::string& path, std::string_view bytes, mode_t mode);

// Writes a private key: its folder and missing parents are created with mode
// 0700, the file itself is new and readable by the owner only.
base::Error writeKeyFile(const std::string& path, std::string_view bytes);

}  // namespace tessaline::cert
