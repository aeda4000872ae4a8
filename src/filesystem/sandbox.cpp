#include "filesystem/sandbox.hpp"

#include <cerrno>
#include <vector>

#include "base/strings.hpp"
#include "base/syserr.hpp"

namespace tessaline::filesystem {
namespace {

constexpr std::string_view kDeviceNames[] = {
    "CON",  "PRN",  "AUX",  "NUL",  "CONIN$", "CONOUT$", "COM1", "COM2", "COM3", "COM4", "COM5", "COM6",
    "COM7", "COM8", "COM9", "LPT1", "LPT2",   "LPT3",    "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};

bool isDeviceName(std::string_view upper) {
    for (auto name : kDeviceNames)
        if (upper == name) return true;
    return false;
}

// COM and LPT followed by a superscript one, two or three (UTF-8).
bool isSuperscriptPort(std::string_view upper) {
    if (upper.size() != 5 || !(upper.starts_with("COM") || upper.starts_with("LPT"))) return false;
    const std::string_view digit = upper.substr(3);
    return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

// A component that is a device name by itself makes the path non-local.
bool namesDevice(std::string_view component) {
    const std::string upper = base::toUpper(component);
    return isDeviceName(upper) || isSuperscriptPort(upper);
}

// A device name followed by an extension, or by trailing spaces before one.
bool hidesDevice(std::string_view component) {
    std::string upper = base::toUpper(component);
    if (const size_t dot = upper.find('.'); dot != std::string::npos) upper.resize(dot);
    while (!upper.empty() && upper.back() == ' ') upper.pop_back();
    return isDeviceName(upper);
}

base::Error traversal() { return base::Error("path traversal detected and blocked"); }

}  // namespace

bool isReservedTempName(std::string_view name) {
    return name.size() >= kTempPrefix.size() && base::equalFold(name.substr(0, kTempPrefix.size()), kTempPrefix);
}

bool isServerTempName(std::string_view name) {
    if (!name.starts_with(kTempPrefix)) return false;
    const std::string_view digits = name.substr(kTempPrefix.size());
    if (digits.size() != 16) return false;
    for (char c : digits)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

base::Result<std::string> resolvePath(std::string_view clientPath) {
    // A NUL byte would silently cut the name short at the system call.
    if (clientPath.find('\0') != std::string_view::npos) return base::fail(base::errnoError(EINVAL));

    // Lexical cleaning with both separators; ".." at the top of a rooted path
    // stays at the top, as it does for any absolute path.
    const bool rooted = !clientPath.empty() && (clientPath.front() == '/' || clientPath.front() == '\\');
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= clientPath.size()) {
        size_t end = clientPath.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = clientPath.size();
        const std::string_view part = clientPath.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);
            }
            continue;
        }
        parts.push_back(part);
    }
    if (parts.empty()) return std::string(".");

    for (auto part : parts)
        if (part == ".." || part.find(':') != std::string_view::npos || namesDevice(part))
            return base::fail(traversal());
    for (auto part : parts)
        if (isReservedTempName(part))
            return base::fail(base::Error("names starting with .tessaline-upload- are reserved"));
    for (auto part : parts) {
        if (part.back() == '.' || part.back() == ' ')
            return base::fail(base::Error("names ending in a dot or a space are not allowed"));
        if (hidesDevice(part)) return base::fail(base::Error("reserved Windows device names are not allowed"));
    }

    std::string out;
    for (auto part : parts) {
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

}  // namespace tessaline::filesystem
