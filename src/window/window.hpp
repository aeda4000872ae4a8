// The desktop program: one window showing the embedded front end, a tray
// menu, and the dialogs and desktop integration the service asks for.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/service.hpp"
#include "base/error.hpp"

namespace tessaline::window {

// Opens the data folder and creates the desktop service with `host`. Called
// at most once, and only in the process that becomes the running instance;
// it owns whatever must live as long as the program (the data folder's
// instance lock).
using OpenService = std::function<base::Result<std::shared_ptr<app::Service>>(std::shared_ptr<app::Host> host)>;

// Whether a display can be opened (X11 or Wayland).
bool DisplayAvailable();

// Runs the desktop program until the user quits. `args` are the command-line
// arguments after the program name; "--autostart" among them means the
// program was started with the computer: no window, and sharing starts when
// the settings ask for it. When another instance of the program already runs
// in this session, it is asked to show its window and this call returns at
// once without opening the service. Needs a display (DisplayAvailable) and,
// for the single-instance hand-over, a D-Bus session bus; without a bus
// every launch runs on its own and the data folder's lock refuses the second.
base::Error Run(const std::vector<std::string>& args, const OpenService& openService);

}  // namespace tessaline::window
