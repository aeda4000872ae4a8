// The program's icon, drawn by the program itself: the window's icon and the
// tray image, which the tray indicator can only take as a file.
#pragma once

#include <string>

#include "base/error.hpp"

namespace tessaline::window {

// Writes the icon as a PNG file "tessaline.png" into `dir` (created 0700
// when missing) and answers its absolute path.
base::Result<std::string> writeProgramIcon(const std::string& dir);

}  // namespace tessaline::window
