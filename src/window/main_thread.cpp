/*
 * Posts work to the GLib main loop as one-shot sources, and builds on that a blocking question: a
 * worker posts the question and sleeps until its own slot is filled or the window closes. All
 * waiting workers share one mutex and one condition variable, so each wake-up makes them check
 * their own slots.
 */
#include "window/main_thread.hpp"

#include <glib.h>

namespace tessaline::window {

void runOnMainThread(std::function<void()> work) {
    // The source owns this copy: its destroy callback deletes it after the run, and also when the
    // source is removed without running.
    auto* held = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

MainThreadAnswers::Answer MainThreadAnswers::ask(std::function<void(Reply)> begin) {
    const base::Error closing("the window is closing");
    auto slot = std::make_shared<Slot>();
    {
        std::lock_guard lock(mu_);
        if (closed_) return base::fail(closing);
    }
    // The reply holds the slot, so a dialog answering after close() is harmless.
    Reply reply = [this, slot](Answer answer) {
        std::lock_guard lock(mu_);
        if (slot->answered) return;
        slot->answered = true;
        slot->answer = std::move(answer);
        changed_.notify_all();
    };
    runOnMainThread([begin = std::move(begin), reply] { begin(reply); });
    std::unique_lock lock(mu_);
    // An answer stored before close() still wins, because the slot is looked at first below.
    changed_.wait(lock, [&] { return slot->answered || closed_; });
    if (!slot->answered) return base::fail(closing);
    return std::move(slot->answer);
}

void MainThreadAnswers::close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
}

}  // namespace tessaline::window
