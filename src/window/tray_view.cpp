/*
 * Turns one service state into the tray's texts: the running state is looked at first, then a
 * stored error, then plain stopped, with each text taken from the front end's table for the
 * state's language.
 */
#include "window/tray_view.hpp"

#include <string_view>

#include "base/format.hpp"
#include "base/strings.hpp"
#include "frontend/assets.hpp"

namespace tessaline::window {
namespace {

// `text` with its %s filled in by `detail`; with no detail, the text before
// the placeholder without its trailing separator ("Sharing: %s" -> "Sharing").
std::string withDetail(std::string_view text, const std::string& detail) {
    // With a detail, the text goes through base::format, which puts the detail in place of %s.
    if (!detail.empty()) return base::format(text, detail);
    // A text without %s is kept whole, because find then gives npos and substr runs to the end.
    std::string_view bare = text.substr(0, text.find("%s"));
    // Passes repeat until one removes nothing, since separators can be stacked: "Sharing : " loses
    // the space and the colon in the first pass and the inner space in the second.
    for (bool trimmed = true; trimmed;) {
        trimmed = false;
        for (std::string_view separator : {" ", ":", "\uFF1A"}) {
            if (bare.ends_with(separator)) {
                bare.remove_suffix(separator.size());
                trimmed = true;
            }
        }
    }
    return std::string(bare);
}

}  // namespace

TrayView trayView(const app::State& state) {
    const auto text = [&](std::string_view key) { return std::string(frontend::trayText(state.Language, key)); };
    TrayView view{.open = text("open"), .quit = text("quit")};
    if (state.Running) {
        view.status = withDetail(frontend::trayText(state.Language, "sharing"), base::join(state.Listening, ", "));
        view.toggle = text("stop");
        view.tooltip = text("tipSharing");
    } else if (!state.Error.empty()) {
        view.status = withDetail(frontend::trayText(state.Language, "stoppedErr"), state.Error);
        view.toggle = text("start");
        view.tooltip = text("tipStopped");
    } else {
        view.status = text("notSharing");
        view.toggle = text("start");
        view.tooltip = text("tipStopped");
    }
    return view;
}

}  // namespace tessaline::window
