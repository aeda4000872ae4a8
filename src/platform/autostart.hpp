// Starting with the computer through the desktop's autostart folder: an
// entry "tessaline.desktop" in $XDG_CONFIG_HOME/autostart (or
// ~/.config/autostart) that runs the program with the one argument
// "--autostart". Desktops that follow the XDG autostart rules start it at
// sign-in; an entry marked Hidden counts as removed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tessaline::platform {

// Where the entry lies; fails when no configuration folder is known.
base::Result<std::string> AutostartEntryPath();

// The running program's absolute path.
base::Result<std::string> ExecutablePath();

// The entry's text for `program` (an absolute path), its path quoted for the
// Exec key. Refuses a path with control characters or invalid UTF-8, which
// an entry cannot carry.
base::Result<std::string> autostartEntry(std::string_view program);

// The program an entry's Exec value (as written in the file) starts, the
// file's escapes and the quoting undone; nothing when the value is empty or
// its quoting is broken.
std::optional<std::string> execProgram(std::string_view execValue);

// Whether the entry exists and is not hidden.
base::Result<bool> AutostartEnabled();
// On: writes the entry for the running program (replacing any other). Off:
// removes it; a missing entry is no error.
base::Error SetAutostart(bool enabled);
// Whether an entry that is on starts another program than this one (the
// program was moved or another copy wrote it). False without an entry; true
// when this program's own path cannot be found.
bool AutostartStale();

}  // namespace tessaline::platform
