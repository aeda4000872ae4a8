// The service's Host in the window program: events to the page, file
// dialogs, and the desktop's default handlers for web addresses and folders.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <string_view>

#include "app/service.hpp"

namespace tessaline::window {

class Shell;

// Opens `uri` with the desktop's default handler; the caller has checked
// what kind of address it is.
base::Error launchDefaultHandler(const std::string& uri);

// Every dialog and desktop call runs on the GTK thread: a caller on another
// thread (the service's operations always are) waits for its answer. The
// shell must outlive the host's last call.
class WindowHost final : public app::Host {
public:
    explicit WindowHost(Shell& shell) : shell_(shell) {}

    void Emit(std::string_view event, const base::OrderedJson& value) override;
    // Only http and https addresses; anything else is refused.
    base::Error OpenURL(std::string_view url) override;
    base::Error OpenFolder(const std::string& path) override;
    // An empty path when the user cancels.
    base::Result<std::string> PickFile(std::string_view title, std::string_view filterName,
                                       std::string_view filterPattern) override;
    base::Result<std::string> PickFolder(std::string_view title) override;
    base::Result<std::string> SaveFile(std::string_view title, std::string_view fileName) override;

private:
    // Shows a file chooser with `title` for `action`, set up further by
    // `prepare`, and answers the chosen path.
    base::Result<std::string> choose(std::string title, GtkFileChooserAction action,
                                     std::function<void(GtkFileChooser*)> prepare);
    // Runs launchDefaultHandler on the GTK thread.
    base::Error launch(std::string uri);

    Shell& shell_;
};

}  // namespace tessaline::window
