#include "auth/username.hpp"

#include <algorithm>
#include <array>

#include "base/format.hpp"
#include "base/strings.hpp"

namespace tessaline::auth {
namespace {

constexpr size_t kMaxUsernameLength = 64;

constexpr std::array<std::string_view, 22> kReservedDeviceNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};

bool isAsciiAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool isNameChar(char c) { return isAsciiAlnum(c) || c == '.' || c == '_' || c == '@' || c == '-'; }

bool hasValidShape(std::string_view name) {
    if (name.empty() || name.size() > kMaxUsernameLength) return false;
    if (!isAsciiAlnum(name.front()) || !isAsciiAlnum(name.back())) return false;
    return std::all_of(name.begin(), name.end(), isNameChar);
}

}  // namespace

std::string NormalizeUsername(std::string_view name) {
    std::string_view trimmed = base::trimSpace(name);
    while (!trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == ' ')) trimmed.remove_suffix(1);
    return base::toLower(trimmed);
}

base::Error ValidateUsername(std::string_view name) {
    if (!hasValidShape(name))
        return base::errorf(
            "invalid username %q: use 1-64 chars of letters, digits, '.', '_', '@', '-' (ending in a letter or digit)",
            name);
    const std::string upper = base::toUpper(name);
    const std::string_view stem = std::string_view(upper).substr(0, upper.find('.'));
    if (std::find(kReservedDeviceNames.begin(), kReservedDeviceNames.end(), stem) != kReservedDeviceNames.end())
        return base::errorf("invalid username %q: reserved system name", name);
    return {};
}

}  // namespace tessaline::auth
