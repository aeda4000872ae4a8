// The front end built into the program: the bundled page's files, served by
// the desktop window and by the browser bridge, and the texts of the tray
// menu and the shell's dialogs in each language. Everything here is constant
// data generated at build time; every function may be called from any thread.
#pragma once

#include <span>
#include <string_view>

namespace tessaline::frontend {

struct Asset {
    std::string_view path;         // as requested, e.g. "/app.js"
    std::string_view contentType;  // the Content-Type to answer with
    std::span<const unsigned char> bytes;
};

// Every embedded file, sorted by path.
std::span<const Asset> assets();

// The file for a request target; "/" is the page. A query or fragment after
// the path is ignored. Null when no such file is embedded.
const Asset* findAsset(std::string_view target);

struct TrayText {
    std::string_view language;  // "en", "vi", "zh", "ja", "ko", "pt"
    std::string_view key;       // "open", "sharing", "quitTitle", ...
    std::string_view text;      // may hold one %s
};

// Every tray and dialog text, English first.
std::span<const TrayText> trayTexts();

// The text of `key` in `language`, or in English when that language or its
// text is missing; empty for a key English does not have either.
std::string_view trayText(std::string_view language, std::string_view key);

}  // namespace tessaline::frontend
