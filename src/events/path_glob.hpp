// Path patterns of trigger conditions. A pattern is tried on the whole
// account path and then on its base name, so "*.pdf" fires in any folder
// while "incoming/*.csv" fires only directly in "incoming".
#pragma once

#include <string>
#include <string_view>

namespace tessaline::events {

// True when `glob` matches `path` or, failing that, the path's base name.
// Backslashes count as slashes in both, and one leading slash is ignored.
// "*" matches a run of characters other than "/", "?" one character other
// than "/", "[...]" one character of a class (ranges "a-z", "^" negates).
// There is no escape character. Letter case matters. A malformed pattern
// (as config::checkPathGlob judges it) matches nothing.
bool matchPathGlob(std::string_view glob, std::string_view path);

// The last element of a path, slashes and backslashes both separating:
// trailing separators are ignored, "/" when nothing else is left, "." for
// an empty path.
std::string pathBaseName(std::string_view path);

}  // namespace tessaline::events
