// What the tray menu shows for one state of the desktop service, in the
// state's language. Pure: the tray applies it on the GTK thread.
#pragma once

#include <string>

#include "app/service.hpp"

namespace tessaline::window {

struct TrayView {
    std::string open;     // label of the item that opens the window
    std::string status;   // the disabled status line
    std::string toggle;   // start or stop sharing
    std::string quit;
    std::string tooltip;

    bool operator==(const TrayView&) const = default;
};

// Running: the listening lines; stopped by a failure: its message; otherwise
// "not sharing". A locked state carries neither lines nor error, so the
// status then reads as the bare text without the empty detail.
TrayView trayView(const app::State& state);

}  // namespace tessaline::window
