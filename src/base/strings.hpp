// Small text helpers shared by every room.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessaline::base {

// Removes Unicode white space at both ends.
std::string_view trimSpace(std::string_view s);
// Lower/upper case of the ASCII letters; other bytes are kept.
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
// Case-insensitive comparison of ASCII letters.
bool equalFold(std::string_view a, std::string_view b);
// Splits at every separator: "a,,b" gives "a", "", "b"; "" gives one empty piece.
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// A path made absolute and cleaned without touching any file: split at any
// of `separators`, "." and empty elements dropped, ".." taking back the
// element before it but never climbing above "/".
std::string cleanAbsolutePath(std::string_view path, std::string_view separators = "/");

}  // namespace tessaline::base
