// The text side of the protocol: command lines, client paths, listing
// formats and the parameters of REST and the active-mode commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timetext.hpp"
#include "ftpserver/driver.hpp"

namespace tessaline::ftpserver {

struct CommandLine {
    std::string command;  // as received
    std::string param;    // the rest of the line after the first space, unchanged
};

// Drops carriage returns and line feeds at both ends and splits at the first
// space.
CommandLine parseLine(std::string_view line);

// The absolute path a parameter names from `curDir`: "" and "-a" name the
// current directory, "/..." stands alone; slashes and backslashes separate,
// "." and empty elements go, ".." climbs but never above the root.
std::string buildPath(std::string_view curDir, std::string_view param);
// The lexically cleaned absolute form of a path.
std::string cleanPath(std::string_view path);

// The parameter of LIST and NLST without its leading "-" options.
std::string stripListOptions(std::string_view param);

// An entry ready for a listing.
struct ListEntry {
    FileInfo info;
    std::string owner;
    std::string group;
};

// "drwxrwxrwx 1 owner group         1234 Jan  5 14:03 name\r\n". Dates more
// than a year before `now` show the year in place of the time; times are
// local.
std::string detailedLine(const ListEntry& entry, base::TimePoint now);
// "Type=file;Modify=20260105140300;Size=1234; name" without a line end.
std::string machineEntry(const FileInfo& info);
// YYYYMMDDHHMMSS in local time.
std::string modifyTime(base::TimePoint t);

// REST's parameter as a signed 64-bit number. On failure the value is what
// the parse produced: 0 for text that is no number, the nearest limit for a
// number out of range.
struct RestOffset {
    int64_t value = 0;
    bool ok = false;
};
RestOffset parseRestOffset(std::string_view param);

// The target of an active-mode command, or the reply that refuses it.
struct ActiveTarget {
    std::string host;
    int port = 0;
    int code = 0;       // non-zero: refuse with this reply
    std::string reply;  // its text
};
ActiveTarget parsePORT(std::string_view param);
ActiveTarget parseEPRT(std::string_view param);
ActiveTarget parseLPRT(std::string_view param);

// The port PASV and EPSV listen on for the range option ("A-B" or a single
// port): 0 lets the system choose.
int passivePort(std::string_view range);

// Splits on runs of blanks, like a shell would.
std::vector<std::string> fields(std::string_view s);

}  // namespace tessaline::ftpserver
