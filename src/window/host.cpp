/*
 * Connects the desktop service to GTK: events become scripts for the page, addresses and folders
 * open in their default application, and pickers are native dialogs. Work that needs GTK is passed
 * to the shell's ask as a function that receives a Reply, and the replied value becomes the
 * caller's result. launch replies within that function, whereas choose replies later, from the
 * dialog's "response" signal.
 */
#include "window/host.hpp"

#include <filesystem>
#include <system_error>

#include "base/format.hpp"
#include "base/strings.hpp"
#include "window/page.hpp"
#include "window/shell.hpp"

namespace tessaline::window {

base::Error launchDefaultHandler(const std::string& uri) {
    GError* err = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return {};
    // The message belongs to the GError, so it is formatted into the result before the error is
    // freed.
    base::Error failure(base::format("cannot open %q: %s", uri, err->message));
    g_error_free(err);
    return failure;
}

void WindowHost::Emit(std::string_view event, const base::OrderedJson& value) {
    shell_.forwardEvent(eventScript(event, value));
}

base::Error WindowHost::launch(std::string uri) {
    auto answer = shell_.answers().ask([uri = std::move(uri)](MainThreadAnswers::Reply reply) {
        if (auto err = launchDefaultHandler(uri)) {
            reply(base::fail(err));
        } else {
            // Replies carry a string, but a launch has none to give; the empty one just means
            // success, and launch discards it.
            reply(std::string());
        }
    });
    return answer ? base::Error() : answer.error();
}

base::Error WindowHost::OpenURL(std::string_view url) {
    // This check belongs to OpenURL and not to launch, because OpenFolder passes launch a file
    // URI.
    if (!isWebURI(url)) return base::Error(base::format("only web addresses can be opened, not %q", url));
    return launch(std::string(url));
}

base::Error WindowHost::OpenFolder(const std::string& path) {
    std::error_code ec;
    // With an error code the test returns false and doesn't throw, so a missing path gets the same
    // answer as an ordinary file.
    if (!std::filesystem::is_directory(path, ec)) return base::Error(base::format("%q is not a folder", path));
    GError* err = nullptr;
    char* uri = g_filename_to_uri(std::filesystem::absolute(path, ec).c_str(), nullptr, &err);
    if (uri == nullptr) {
        base::Error failure(base::format("cannot open %q: %s", path, err->message));
        g_error_free(err);
        return failure;
    }
    std::string text(uri);
    g_free(uri);
    return launch(std::move(text));
}

// Shows one file chooser and returns the chosen path. Cancelling is no error: it yields an empty
// string, which callers must tell apart from a path.
base::Result<std::string> WindowHost::choose(std::string title, GtkFileChooserAction action,
                                             std::function<void(GtkFileChooser*)> prepare) {
    return shell_.answers().ask([this, title = std::move(title), action,
                                 prepare = std::move(prepare)](MainThreadAnswers::Reply reply) {
        GtkFileChooserNative* dialog =
            gtk_file_chooser_native_new(title.c_str(), shell_.dialogParent(), action, nullptr, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_select_multiple(chooser, FALSE);
        gtk_file_chooser_set_create_folders(chooser, TRUE);
        // Without a starting folder some choosers open on "Recent", where
        // nothing can be chosen.
        gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
        // Runs after the common settings and before the dialog is shown, so each picker can add to
        // them or override them.
        prepare(chooser);
        // A C callback can't capture, so the Reply travels as a heap object in the data pointer.
        // GLib calls the second function to delete it once the connection is gone.
        g_signal_connect_data(
            dialog, "response", G_CALLBACK(+[](GtkNativeDialog* shown, gint response, gpointer data) {
                std::string path;
                if (response == GTK_RESPONSE_ACCEPT) {
                    // GTK returns null when the choice has no local file name; the path then stays
                    // empty, as after cancelling.
                    if (char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(shown))) {
                        path = chosen;
                        g_free(chosen);
                    }
                }
                (*static_cast<MainThreadAnswers::Reply*>(data))(std::move(path));
                // Drops the reference obtained at creation. No window owns a native chooser, so it
                // would otherwise never be freed, nor would the Reply attached to it.
                g_object_unref(shown);
            }),
            new MainThreadAnswers::Reply(std::move(reply)),
            +[](gpointer data, GClosure*) { delete static_cast<MainThreadAnswers::Reply*>(data); }, GConnectFlags(0));
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
}

base::Result<std::string> WindowHost::PickFolder(std::string_view title) {
    return choose(std::string(title), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, [](GtkFileChooser*) {});
}

base::Result<std::string> WindowHost::PickFile(std::string_view title, std::string_view filterName,
                                               std::string_view filterPattern) {
    return choose(std::string(title), GTK_FILE_CHOOSER_ACTION_OPEN,
                  [name = std::string(filterName), patterns = base::split(filterPattern, ";")](GtkFileChooser* chooser) {
                      GtkFileFilter* filter = gtk_file_filter_new();
                      gtk_file_filter_set_name(filter, name.c_str());
                      for (const auto& pattern : patterns) {
                          // Patterns are separated by semicolons, as in "*.json;*.txt", which adds
                          // two. The empty piece left by a trailing semicolon is skipped.
                          if (!pattern.empty()) gtk_file_filter_add_pattern(filter, std::string(pattern).c_str());
                      }
                      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
                  });
}

base::Result<std::string> WindowHost::SaveFile(std::string_view title, std::string_view fileName) {
    return choose(std::string(title), GTK_FILE_CHOOSER_ACTION_SAVE, [name = std::string(fileName)](GtkFileChooser* chooser) {
        // Only a suggestion, which the user may change; unlike a selected file, it need not exist
        // yet.
        gtk_file_chooser_set_current_name(chooser, name.c_str());
        // GTK itself asks before an existing file is chosen, so a returned path may name a file
        // that the user agreed to replace.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    });
}

}  // namespace tessaline::window
