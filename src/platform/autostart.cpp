#include "platform/autostart.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "base/fileio.hpp"
#include "base/files.hpp"
#include "base/format.hpp"
#include "base/strings.hpp"
#include "base/syserr.hpp"
#include "base/utf8.hpp"
#include "platform/folders.hpp"

namespace tessaline::platform {
namespace {

constexpr std::string_view kEntryName = "tessaline.desktop";
constexpr std::string_view kGroup = "[Desktop Entry]";

// One argument of an Exec value. Quoted, '"', '`', '$' and '\' take a
// backslash; '%' is doubled so it is not read as a field code. Then the key
// file's own string escape doubles every backslash.
std::string quoteExecArgument(std::string_view arg) {
    std::string out = "\"";
    for (const char c : arg) {
        if (c == '\\') out += "\\\\\\\\";
        else if (c == '"' || c == '`' || c == '$') out += "\\\\" + std::string(1, c);
        else if (c == '%') out += "%%";
        else out += c;
    }
    out += '"';
    return out;
}

// Undoes the key file's string escapes (\s \n \t \r \\); an unknown escape
// is kept as written.
std::string unescapeValue(std::string_view value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (value[++i]) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        default:
            out += '\\';
            out += value[i];
        }
    }
    return out;
}

// The value of `key` in the entry's main group as written; nothing when
// absent.
std::optional<std::string> entryValue(std::string_view text, std::string_view key) {
    bool inGroup = false;
    for (const auto& rawLine : base::split(text, "\n")) {
        const std::string_view line = base::trimSpace(rawLine);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            inGroup = line == kGroup;
            continue;
        }
        if (!inGroup) continue;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos || base::trimSpace(line.substr(0, eq)) != key) continue;
        return std::string(base::trimSpace(line.substr(eq + 1)));
    }
    return std::nullopt;
}

// The entry's text; nothing when there is no entry.
base::Result<std::optional<std::string>> readEntry() {
    auto path = AutostartEntryPath();
    if (!path) return base::fail(path.error());
    auto text = base::readFile(*path);
    if (!text) {
        if (text.error().is(base::kNotExist)) return std::optional<std::string>();
        return base::fail(text.error());
    }
    return std::optional<std::string>(std::move(*text));
}

bool hidden(std::string_view entry) { return entryValue(entry, "Hidden") == "true"; }

}  // namespace

base::Result<std::string> AutostartEntryPath() {
    const std::string config = UserConfigDir();
    if (config.empty()) return base::fail(base::Error("cannot find the user's configuration folder"));
    return config + "/autostart/" + std::string(kEntryName);
}

base::Result<std::string> ExecutablePath() {
    std::array<char, 4096> buf{};
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
        const int err = errno;
        return base::fail(base::sysError("readlink /proc/self/exe", err));
    }
    if (static_cast<size_t>(n) == buf.size()) return base::fail(base::Error("the program's path is too long"));
    return std::string(buf.data(), static_cast<size_t>(n));
}

base::Result<std::string> autostartEntry(std::string_view program) {
    const bool control = std::any_of(program.begin(), program.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (program.empty() || program.front() != '/' || control || !base::utf8::valid(program))
        return base::fail(base::errorf("the program path %q cannot be started from an autostart entry", program));
    return base::format(
        "%s\nType=Application\nName=Tessaline\nComment=FTP, FTPS and SFTP server\nExec=%s --autostart\n"
        "Terminal=false\n",
        kGroup, quoteExecArgument(program));
}

std::optional<std::string> execProgram(std::string_view execValue) {
    const std::string unescaped = unescapeValue(base::trimSpace(execValue));
    const std::string_view value = unescaped;
    if (value.empty()) return std::nullopt;
    std::string program;
    if (value.front() != '"') {
        program = value.substr(0, value.find(' '));
    } else {
        size_t i = 1;
        for (; i < value.size() && value[i] != '"'; ++i) {
            if (value[i] == '\\' && i + 1 < value.size()) ++i;
            program += value[i];
        }
        if (i == value.size()) return std::nullopt;  // no closing quote
    }
    std::string path;
    for (size_t i = 0; i < program.size(); ++i) {
        path += program[i];
        if (program[i] == '%' && i + 1 < program.size() && program[i + 1] == '%') ++i;
    }
    return path;
}

base::Result<bool> AutostartEnabled() {
    auto entry = readEntry();
    if (!entry) return base::fail(entry.error());
    return entry->has_value() && !hidden(**entry);
}

base::Error SetAutostart(bool enabled) {
    auto path = AutostartEntryPath();
    if (!path) return path.error();
    if (!enabled) {
        if (::unlink(path->c_str()) == 0) return {};
        const int err = errno;
        return err == ENOENT ? base::Error() : base::sysError("remove " + *path, err);
    }
    auto program = ExecutablePath();
    if (!program) return program.error();
    auto entry = autostartEntry(*program);
    if (!entry) return entry.error();
    if (auto err = base::makeDirs(path->substr(0, path->rfind('/')), 0700)) return err;
    return base::writeFileAtomic(*path, *entry, 0644);
}

bool AutostartStale() {
    auto entry = readEntry();
    if (!entry || !entry->has_value() || hidden(**entry)) return false;
    auto program = ExecutablePath();
    if (!program) return true;
    const auto exec = entryValue(**entry, "Exec");
    return !exec || execProgram(*exec) != *program;
}

}  // namespace tessaline::platform
