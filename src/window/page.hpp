// The page inside the window: the embedded front end served under its own
// scheme, with a strict content policy, and the address rules that keep the
// window on it.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "frontend/assets.hpp"

namespace tessaline::window {

// The page's scheme and the address the window loads. Its origin,
// "app://tessaline", is the only one the page may load from.
inline constexpr const char* kPageScheme = "app";
inline constexpr std::string_view kPageURI = "app://tessaline/";

// Sent with every file of the page: scripts, styles, fonts and requests only
// from the page itself, images also as data addresses, no frames, forms,
// plug-ins or base address.
inline constexpr std::string_view kPageContentPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; connect-src 'self' app:; "
    "img-src 'self' data:; base-uri 'none'; form-action 'none'; object-src 'none'; frame-ancestors 'none'";

// Whether `uri` is an address of the page (which may name a missing file).
bool isPageURI(std::string_view uri);

// The embedded file that `uri` names; null for a missing file and for every
// address outside the page.
const frontend::Asset* pageAsset(std::string_view uri);

// Whether `uri` may be handed to the desktop's browser: http and https
// addresses only, so the page cannot have other handlers or files opened.
bool isWebURI(std::string_view uri);

// The script that hands one event to the page's listener, if the page has
// installed one. The value is encoded as ASCII-safe JSON, so no value can end
// the script's string or call early.
std::string eventScript(std::string_view name, const base::OrderedJson& value);

// Answers the page's scheme on `context` from the embedded files, and marks
// it secure so the page counts as a secure context.
void servePage(WebKitWebContext* context);

}  // namespace tessaline::window
