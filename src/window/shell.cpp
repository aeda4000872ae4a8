/*
 * Runs the desktop program around the service: one GTK application with a tray menu, a window
 * holding a web view, and message dialogs. run() first settles whether this launch is the primary
 * one; only then does it open the service, build the tray, run the main loop and shut down in a
 * fixed order. Calls from the page go to background jobs, whose replies return to the GTK thread
 * through runOnMainThread, as do state changes for the tray. Actions that need an unlocked app
 * pass through whenUnlocked, which keeps one waiting action under mu_; the quitting flag is kept
 * under the same mutex.
 */
#include "window/shell.hpp"

#include <glib-unix.h>
#include <signal.h>

#include <algorithm>
#include <chrono>

#include "app/settings.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "frontend/assets.hpp"
#include "window/icon.hpp"
#include "window/page.hpp"
#include "window/tray_view.hpp"

namespace tessaline::window {
namespace {

// The program's identity on the session bus: a second launch finds the
// running instance by it. Its actions (app.open, app.toggle, app.quit,
// app.close-window) are the tray's and the close button's, with the same
// app-lock rules.
constexpr const char* kApplicationID = "org.tessaline.Tessaline";
constexpr const char* kAutostartArgument = "--autostart";
// The page reaches this handler as window.webkit.messageHandlers.tessaline, so the front end must
// use the same name.
constexpr const char* kPageHandler = "tessaline";
constexpr int kSignInAttempts = 12;
constexpr std::chrono::seconds kSignInDelay{10};
constexpr int kWidth = 1180, kHeight = 780, kMinWidth = 880, kMinHeight = 600;
constexpr GdkRGBA kBackground{243 / 255.0, 246 / 255.0, 244 / 255.0, 1.0};
// The same colour as kBackground, once for the GTK window and once for the web view. Change both
// together, or the window shows another colour until the page has painted.
constexpr const char* kBackgroundCSS = "window { background-color: rgb(243, 246, 244); }";

std::string text(const app::State& state, std::string_view key) {
    return std::string(frontend::trayText(state.Language, key));
}

// The folder for the icon file: the session's runtime folder, else the cache.
std::string iconFolder() { return std::string(g_get_user_runtime_dir()) + "/tessaline"; }

}  // namespace

// Unlike gtk_init, the check returns false without a display and does not end the process.
bool DisplayAvailable() { return gtk_init_check(nullptr, nullptr); }

base::Error Run(const std::vector<std::string>& args, const OpenService& openService) {
    Shell shell;
    return shell.run(args, openService);
}

// The host keeps a reference to this shell, and the service is given the host; shutdown()
// therefore lets go of the service while the shell is still whole.
Shell::Shell() : host_(std::make_shared<WindowHost>(*this)) {}

Shell::~Shell() {
    if (app_ != nullptr) g_object_unref(app_);
}

base::Error Shell::run(const std::vector<std::string>& args, const OpenService& openService) {
    g_set_prgname("tessaline");
    g_set_application_name("Tessaline");
    app_ = gtk_application_new(kApplicationID, G_APPLICATION_HANDLES_COMMAND_LINE);
    addActions();
    // A later launch's command line arrives here; the first launch's own
    // (not remote) was handled before the loop started.
    g_signal_connect(app_, "command-line", G_CALLBACK(+[](GApplication*, GApplicationCommandLine* line, gpointer self) {
                         if (g_application_command_line_get_is_remote(line)) static_cast<Shell*>(self)->showWindow();
                         return 0;
                     }),
                     this);

    GError* failure = nullptr;
    // Registering claims the application's name on the session bus and so decides whether this
    // process is the primary instance or a remote one, which the test further down asks.
    if (!g_application_register(G_APPLICATION(app_), nullptr, &failure)) {
        base::Error err(base::format("cannot start the desktop application: %s", failure->message));
        g_error_free(failure);
        return err;
    }
    std::vector<std::string> words{"tessaline"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of `words`, so `words` must stay unchanged and alive
    // until g_application_run has returned.
    for (auto& word : words) argv.push_back(word.data());
    // The closing null is not counted in the argument count: with one argument, argv holds three
    // entries and size() - 1 gives 2.
    argv.push_back(nullptr);

    if (g_application_get_is_remote(G_APPLICATION(app_))) {
        // The running instance shows its window; this launch ends here,
        // before it touches the data folder.
        const int status = g_application_run(G_APPLICATION(app_), static_cast<int>(argv.size() - 1), argv.data());
        if (status != 0) return base::Error("the running Tessaline did not take over this launch");
        return {};
    }

    auto svc = openService(host_);
    if (!svc) return svc.error();
    svc_ = std::move(*svc);
    ops_ = std::make_unique<app::Operations>(svc_);
    const bool atSignIn =
        std::find(args.begin(), args.end(), kAutostartArgument) != args.end() || app::StartupTaskActivated();
    auto err = runPrimary(argv, atSignIn);
    shutdown();
    return err;
}

// Sets up the tray, the watchers and the signals, then blocks in the main loop until quit(). The
// order counts: the icon file comes before the tray and window that name it, and the tray's items
// exist before a watcher can post an update for them.
base::Error Shell::runPrimary(std::vector<char*>& argv, bool atSignIn) {
    if (auto icon = writeProgramIcon(iconFolder())) {
        iconPath_ = *icon;
    } else {
        base::logWarn("Cannot write the tray icon: %v", icon.error());
    }
    setupTray();
    // The watcher only posts, with its own copy of the state, so it may be called on any thread
    // and the reference need not outlive the call.
    svc_->Watch([this](const app::State& state) { runOnMainThread([this, state] { updateTray(state); }); });
    // Runs for each reported state that is not locked, not just at the moment of unlocking. That
    // does no harm, since runAfterUnlock does nothing when no action waits.
    svc_->Watch([this](const app::State& state) {
        if (!state.Locked) runAfterUnlock();
    });
    svc_->RefreshAutostart();

    if (atSignIn && svc_->AppSettings().StartServersAtLogin) {
        // Runs in the background because the attempts are spaced by a delay, which would otherwise
        // hold up the tray and the main loop.
        background_.go([svc = svc_] {
            if (auto err = svc->StartAtSignIn(kSignInAttempts, kSignInDelay)) {
                base::logError("Starting servers at sign-in: %v", err);
            }
        });
    }
    for (int signal : {SIGINT, SIGTERM}) {
        // GLib calls this from the main loop and not inside the signal handler, so quit() may lock
        // a mutex. Keeping the source means a second signal is caught in the same way.
        g_unix_signal_add(signal, +[](gpointer self) -> gboolean {
            static_cast<Shell*>(self)->quit();
            return G_SOURCE_CONTINUE;
        }, this);
    }
    // The program lives in the tray while no window is shown.
    g_application_hold(G_APPLICATION(app_));
    // Start-up is complete: later launches queue on the bus until the loop
    // below runs, so they never see a half-made instance.
    if (!atSignIn) showWindow();
    const int status = g_application_run(G_APPLICATION(app_), static_cast<int>(argv.size() - 1), argv.data());
    if (status != 0) return base::Error(base::format("the desktop application ended with status %d", status));
    return {};
}

// The order matters: waiting dialogs are released first, or the wait for the background jobs might
// not end. Only when those jobs are done is the service shut down, and the service and operations
// objects go last because callbacks run by the loops below may still use them.
void Shell::shutdown() {
    // No worker may wait for a dialog the stopped loop will never show.
    answers_.close();
    background_.wait();
    if (auto err = svc_->ServiceShutdown()) base::logError("%v", err);
    // Replies and events posted meanwhile run before the window goes.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (quitDialog_ != nullptr) gtk_widget_destroy(quitDialog_);
    if (window_ != nullptr) gtk_widget_destroy(window_);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (tray_ != nullptr) g_object_unref(tray_);
    // An update that is still posted finds null here and returns at once.
    tray_ = nullptr;
    ops_.reset();
    svc_.reset();
}

void Shell::addActions() {
    static const GActionEntry entries[] = {
        {.name = "open", .activate = onAction},
        {.name = "toggle", .activate = onAction},
        {.name = "quit", .activate = onAction},
        {.name = "close-window", .activate = onAction},
    };
    g_action_map_add_action_entries(G_ACTION_MAP(app_), entries, G_N_ELEMENTS(entries), this);
}

void Shell::onAction(GSimpleAction* action, GVariant*, gpointer self) {
    auto* shell = static_cast<Shell*>(self);
    // The actions are added before the service is opened, and shutdown() clears the service again;
    // outside that span an action does nothing.
    if (shell->svc_ == nullptr) return;
    const std::string_view name = g_action_get_name(G_ACTION(action));
    if (name == "open") {
        shell->openWindow();
    } else if (name == "toggle") {
        shell->whenUnlocked([shell] { shell->toggleSharing(); });
    } else if (name == "quit") {
        shell->whenUnlocked([shell] { shell->confirmQuit(); });
    } else if (name == "close-window") {
        // As the window's close button: the closing rules decide.
        if (shell->window_ != nullptr && gtk_widget_get_visible(shell->window_)) {
            // This raises "delete-event", so the request goes through onClosing() like a click on
            // the close button.
            gtk_window_close(GTK_WINDOW(shell->window_));
        }
    }
}

// Builds the menu once with empty labels and keeps pointers to the items; updateTray() fills in
// the texts, here and after each state change. Without an icon file the indicator takes a named
// icon from the theme.
void Shell::setupTray() {
    tray_ = app_indicator_new("tessaline", iconPath_.empty() ? "network-server" : iconPath_.c_str(),
                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    GtkWidget* menu = gtk_menu_new();
    const auto item = [menu](void (*activate)(GtkMenuItem*, gpointer), gpointer self) {
        GtkWidget* entry = gtk_menu_item_new_with_label("");
        if (activate != nullptr) g_signal_connect(entry, "activate", G_CALLBACK(activate), self);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
        return entry;
    };
    const auto separator = [menu] { gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new()); };
    openItem_ = item(+[](GtkMenuItem*, gpointer self) { static_cast<Shell*>(self)->openWindow(); }, this);
    separator();
    statusItem_ = item(nullptr, nullptr);
    // The status line only shows text, so it has no handler and cannot be chosen.
    gtk_widget_set_sensitive(statusItem_, FALSE);
    toggleItem_ = item(+[](GtkMenuItem*, gpointer self) {
        auto* shell = static_cast<Shell*>(self);
        shell->whenUnlocked([shell] { shell->toggleSharing(); });
    }, this);
    separator();
    quitItem_ = item(+[](GtkMenuItem*, gpointer self) {
        auto* shell = static_cast<Shell*>(self);
        shell->whenUnlocked([shell] { shell->confirmQuit(); });
    }, this);
    gtk_widget_show_all(menu);
    app_indicator_set_menu(tray_, GTK_MENU(menu));
    // A middle click on the icon (indicators keep the left one for the menu).
    app_indicator_set_secondary_activate_target(tray_, openItem_);
    app_indicator_set_title(tray_, "Tessaline");
    app_indicator_set_status(tray_, APP_INDICATOR_STATUS_ACTIVE);
    updateTray(svc_->State());
}

// On the GTK thread only, so tray updates never interleave.
void Shell::updateTray(const app::State& state) {
    if (tray_ == nullptr) return;
    const TrayView view = trayView(state);
    gtk_menu_item_set_label(GTK_MENU_ITEM(openItem_), view.open.c_str());
    gtk_menu_item_set_label(GTK_MENU_ITEM(statusItem_), view.status.c_str());
    gtk_menu_item_set_label(GTK_MENU_ITEM(toggleItem_), view.toggle.c_str());
    gtk_menu_item_set_label(GTK_MENU_ITEM(quitItem_), view.quit.c_str());
    app_indicator_set_title(tray_, view.tooltip.c_str());
}

// Makes the window on first use and shows the same one again after it was hidden. Once the window
// has been destroyed, window_ is null and a new one is made. Unlike openWindow(), it leaves a
// waiting action in place.
void Shell::showWindow() {
    if (window_ == nullptr) createWindow();
    gtk_widget_show_all(window_);
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
}

void Shell::createWindow() {
    window_ = gtk_application_window_new(app_);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, "Tessaline");
    gtk_window_set_default_size(window, kWidth, kHeight);
    GdkGeometry limits{};
    limits.min_width = kMinWidth;
    limits.min_height = kMinHeight;
    gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
    if (!iconPath_.empty()) gtk_window_set_icon_from_file(window, iconPath_.c_str(), nullptr);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kBackgroundCSS, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    // Ephemeral: the page keeps nothing on disk (no cache, no storage).
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    servePage(context);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The handler name is the signal's detail, so only messages sent to that name arrive. The
    // signal is connected before the name is registered, so no message can come in without a
    // receiver.
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + kPageHandler).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                         static_cast<Shell*>(self)->answerPageCall(message, reply);
                         // TRUE says that the message is handled; the reply itself may be given
                         // later, from answerPageCall's background job.
                         return TRUE;
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kPageHandler, nullptr);
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    // The view keeps its context alive; it is the only one that uses it.
    g_object_set_data_full(G_OBJECT(view_), "tessaline-context", context, g_object_unref);

    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_web_view_set_background_color(view_, &kBackground);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                         auto* shell = static_cast<Shell*>(self);
                         // Between the start of a load and its commit there is no page to receive
                         // events, so forwardEvent() drops them. This also holds when the page is
                         // loaded again after its process stopped.
                         if (event == WEBKIT_LOAD_STARTED) shell->pageLoaded_ = false;
                         if (event == WEBKIT_LOAD_COMMITTED) shell->pageLoaded_ = true;
                     }),
                     this);
    g_signal_connect(view_, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* err, gpointer) -> gboolean {
                         base::logError("The window cannot load %s: %s", uri, err->message);
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
                         base::logWarn("The window's page stopped; loading it again");
                         webkit_web_view_load_uri(view, std::string(kPageURI).c_str());
                     }),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    // A true answer stops GTK from destroying the window, so onClosing() decides whether it is
    // hidden or goes.
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         return static_cast<Shell*>(self)->onClosing();
                     }),
                     this);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         auto* shell = static_cast<Shell*>(self);
                         // The view is a child and goes with the window, so both pointers are
                         // cleared together. Events and dialogs that come later test them for
                         // null.
                         shell->window_ = nullptr;
                         shell->view_ = nullptr;
                         shell->pageLoaded_ = false;
                     }),
                     this);
    webkit_web_view_load_uri(view_, std::string(kPageURI).c_str());
}

// Decides each load itself and returns TRUE, so WebKit's default never applies. Responses are
// judged by whether the view can show them, navigations and new windows by their address and by
// whether the user caused them.
gboolean Shell::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // What the view cannot show is not saved to disk either.
        if (webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    // Both remaining kinds, navigation and new window, carry this decision type, so the cast holds
    // for either.
    WebKitNavigationAction* navigation =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(navigation));
    // A page address is used only for navigation in this view. Asked for as a new window, it falls
    // through, fails isWebURI() and is ignored.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && isPageURI(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Nothing else loads in the window; a web link the user followed opens
    // in the browser.
    if (webkit_navigation_action_is_user_gesture(navigation) && isWebURI(uri)) {
        if (auto err = launchDefaultHandler(uri)) base::logWarn("%v", err);
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Takes a message of the form {"op": text, "args": list}, runs the operation on a background job
// and answers on the GTK thread. The job keeps operations that block, such as those waiting for a
// file dialog, from stopping the very thread that must show the dialog.
void Shell::answerPageCall(JSCValue* message, WebKitScriptMessageReply* reply) {
    std::string op, args;
    char* encoded = jsc_value_to_json(message, 0);
    try {
        // A null encoding is read as empty text, which does not parse; op then stays empty and the
        // page gets the error reply below.
        const auto call = base::Json::parse(encoded != nullptr ? encoded : "");
        if (call.is_object() && call.contains("op") && call["op"].is_string() && call.contains("args") &&
            call["args"].is_array()) {
            op = call["op"].get<std::string>();
            args = call["args"].dump();
        }
    } catch (const std::exception&) {
    }
    g_free(encoded);
    if (op.empty()) {
        webkit_script_message_reply_return_error_message(reply, "a call needs an operation name and an argument list");
        return;
    }
    // The answer comes after this handler has returned, so the reply and the script context each
    // get a reference of their own, given back once the answer is sent.
    webkit_script_message_reply_ref(reply);
    JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    background_.go([this, op = std::move(op), args = std::move(args), reply, context] {
        auto answer = ops_->CallJSON(op, args);
        // The reply and the script values belong to the GTK thread, so the job only carries the
        // finished text over.
        runOnMainThread([answer = std::move(answer), reply, context] {
            if (answer) {
                JSCValue* value = jsc_value_new_from_json(context, answer->c_str());
                webkit_script_message_reply_return_value(reply, value);
                g_object_unref(value);
            } else {
                webkit_script_message_reply_return_error_message(reply, answer.error().message().c_str());
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    });
}

// Callable from any thread. The view and the loaded flag are tested inside the posted work because
// both change on the GTK thread; an event without a loaded page is dropped, not kept for later.
void Shell::forwardEvent(std::string script) {
    runOnMainThread([this, script = std::move(script)] {
        if (view_ == nullptr || !pageLoaded_) return;
        webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
}

// A hidden window cannot carry a dialog, so the answer is null then and the dialog stands on its
// own.
GtkWindow* Shell::dialogParent() const {
    if (window_ == nullptr || !gtk_widget_get_visible(window_)) return nullptr;
    return GTK_WINDOW(window_);
}

// A plain request to open drops the waiting action. If the user picks the toggle while locked and
// then picks open, the later unlock does not toggle sharing.
void Shell::openWindow() {
    {
        std::lock_guard lock(mu_);
        afterUnlock_ = nullptr;
    }
    showWindow();
}

// Runs `action` at once when unlocked, otherwise stores it and shows the window. There is one
// place for a waiting action, so a later choice replaces an earlier one.
void Shell::whenUnlocked(std::function<void()> action) {
    if (!svc_->State().Locked) {
        action();
        return;
    }
    {
        std::lock_guard lock(mu_);
        afterUnlock_ = std::move(action);
    }
    // The user sees the lock screen and unlocks there.
    showWindow();
    // An unlock that came between the check and the store finds the action here.
    if (!svc_->State().Locked) runAfterUnlock();
}

// Takes the action out under the lock, so when the watcher and the second check in whenUnlocked()
// both get here, one finds it and the other finds nothing. It is posted because the caller may be
// on another thread, while the action touches widgets.
void Shell::runAfterUnlock() {
    std::function<void()> action;
    {
        std::lock_guard lock(mu_);
        action = std::move(afterUnlock_);
        // A moved-from std::function may still hold something, so it is emptied explicitly.
        afterUnlock_ = nullptr;
    }
    if (action) runOnMainThread(std::move(action));
}

void Shell::toggleSharing() {
    background_.go([this] {
        // The state is read when the job runs, not at the click, so the choice between stopping
        // and starting follows the state at that time.
        const auto err = svc_->State().Running ? svc_->Stop() : svc_->StartSaved();
        if (err) {
            runOnMainThread([this, message = err.message()] { showMessage(GTK_MESSAGE_ERROR, "Tessaline", message); });
        }
    });
}

// Keeps at most one question open: a second request raises the dialog already shown. The answer
// arrives in the "response" handler, so this method returns without waiting.
void Shell::confirmQuit() {
    if (quitDialog_ != nullptr) {
        gtk_window_present(GTK_WINDOW(quitDialog_));
        return;
    }
    // One snapshot serves all the texts, so language and sharing state agree within the dialog.
    const app::State state = svc_->State();
    quitDialog_ = gtk_message_dialog_new(dialogParent(), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                                         GTK_BUTTONS_NONE, "%s", text(state, "quitTitle").c_str());
    GtkMessageDialog* dialog = GTK_MESSAGE_DIALOG(quitDialog_);
    gtk_message_dialog_format_secondary_text(dialog, "%s",
                                             text(state, state.Running ? "quitBodySharing" : "quitBody").c_str());
    gtk_window_set_title(GTK_WINDOW(quitDialog_), text(state, "quitTitle").c_str());
    gtk_dialog_add_button(GTK_DIALOG(quitDialog_), text(state, "cancel").c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(quitDialog_), text(state, "quit").c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(quitDialog_), GTK_RESPONSE_ACCEPT);
    g_signal_connect(quitDialog_, "response", G_CALLBACK(+[](GtkDialog* shown, gint response, gpointer self) {
                         auto* shell = static_cast<Shell*>(self);
                         gtk_widget_destroy(GTK_WIDGET(shown));
                         shell->quitDialog_ = nullptr;
                         if (response != GTK_RESPONSE_ACCEPT) return;
                         // Locked while the question was open: ask again after the unlock.
                         if (shell->svc_->State().Locked) {
                             shell->whenUnlocked([shell] { shell->confirmQuit(); });
                         } else {
                             shell->quit();
                         }
                     }),
                     this);
    gtk_widget_show_all(quitDialog_);
    gtk_window_present(GTK_WINDOW(quitDialog_));
}

void Shell::quit() {
    {
        std::lock_guard lock(mu_);
        // Set before the loop is told to stop, so that a close request arriving meanwhile lets the
        // window go and does not hide it or quit again.
        quitting_ = true;
    }
    g_application_quit(G_APPLICATION(app_));
}

// Returns false to let GTK destroy the window and true to keep it. While quitting it lets go; with
// closing to the tray turned off and the app unlocked it quits; otherwise it hides the window and
// locks. A locked app is therefore hidden even when that setting is off, so closing does not get
// round the lock.
bool Shell::onClosing() {
    {
        std::lock_guard lock(mu_);
        if (quitting_) return false;
    }
    const app::Settings settings = svc_->AppSettings();
    if (!settings.CloseToTray && !svc_->State().Locked) {
        quit();
        return true;
    }
    {
        std::lock_guard lock(mu_);
        // Closing the window gives up the action that waited for the unlock; otherwise a later
        // unlock would still run it.
        afterUnlock_ = nullptr;
    }
    gtk_widget_hide(window_);
    svc_->Lock();
    if (!settings.TrayNoticeShown) {
        svc_->MarkTrayNoticeShown();
        const app::State state = svc_->State();
        // The window is hidden by now, so dialogParent() gives null and the notice appears without
        // it.
        showMessage(GTK_MESSAGE_INFO, text(state, "noticeTitle"), text(state, "noticeBody"));
    }
    return true;
}

// Must run on the GTK thread and returns without waiting; the dialog destroys itself on any
// response. The texts go through "%s" so that a percent sign in a message is shown as it stands.
void Shell::showMessage(GtkMessageType type, const std::string& title, const std::string& message) {
    GtkWidget* dialog =
        gtk_message_dialog_new(dialogParent(), GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_OK, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show_all(dialog);
}

}  // namespace tessaline::window
