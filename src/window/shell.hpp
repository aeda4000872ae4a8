// The running desktop program: the application with its single-instance
// hand-over, the window with the page, the tray menu, the quit confirmation
// and closing to the tray. Everything that touches GTK runs on the GTK
// thread; service calls that may block run on background threads.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/operations.hpp"
#include "app/service.hpp"
#include "base/detached_tasks.hpp"
#include "window/host.hpp"
#include "window/main_thread.hpp"
#include "window/window.hpp"

namespace tessaline::window {

class Shell {
public:
    Shell();
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // One run of the program, start to quit (Run of window.hpp).
    base::Error run(const std::vector<std::string>& args, const OpenService& openService);

    // Hands a script built by eventScript to the page; dropped while no page
    // is loaded (the page asks for the state itself when it starts). Any thread.
    void forwardEvent(std::string script);
    // The window when it is shown, for dialogs to sit on; GTK thread.
    GtkWindow* dialogParent() const;
    MainThreadAnswers& answers() { return answers_; }

private:
    // The primary instance from the service's creation to the end of the run.
    base::Error runPrimary(std::vector<char*>& argv, bool atSignIn);
    void addActions();
    void setupTray();
    void updateTray(const app::State& state);
    void showWindow();
    void createWindow();
    // The tray's actions, on the GTK thread.
    void openWindow();
    void whenUnlocked(std::function<void()> action);
    void runAfterUnlock();
    void toggleSharing();
    void confirmQuit();
    void quit();
    // The window's close button: true when the close was taken over.
    bool onClosing();
    void showMessage(GtkMessageType type, const std::string& title, const std::string& text);
    void answerPageCall(JSCValue* message, WebKitScriptMessageReply* reply);
    void shutdown();

    static void onAction(GSimpleAction* action, GVariant* parameter, gpointer self);
    static gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);

    GtkApplication* app_ = nullptr;
    std::shared_ptr<WindowHost> host_;
    std::shared_ptr<app::Service> svc_;
    std::unique_ptr<app::Operations> ops_;
    std::string iconPath_;  // empty when it could not be written

    // GTK thread only.
    GtkWidget* window_ = nullptr;  // from its first showing to the end
    WebKitWebView* view_ = nullptr;
    bool pageLoaded_ = false;  // a page has been committed to the view
    GtkWidget* quitDialog_ = nullptr;
    AppIndicator* tray_ = nullptr;
    GtkWidget* openItem_ = nullptr;
    GtkWidget* statusItem_ = nullptr;
    GtkWidget* toggleItem_ = nullptr;
    GtkWidget* quitItem_ = nullptr;

    std::mutex mu_;
    bool quitting_ = false;               // guarded by mu_
    std::function<void()> afterUnlock_;  // guarded by mu_; runs on the GTK thread

    MainThreadAnswers answers_;
    // Page calls, tray actions and the sign-in start; waited for at quit.
    base::DetachedTasks background_;
};

}  // namespace tessaline::window
