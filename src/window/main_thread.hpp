// Handing work from other threads to the GTK thread, which alone may touch
// windows, dialogs and the page.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.hpp"

namespace tessaline::window {

// Runs `work` on the GTK thread at its next turn; never inside the caller,
// even when the caller is the GTK thread. Callable from any thread. Work
// posted after the main loop has ended runs only if the loop turns again.
void runOnMainThread(std::function<void()> work);

// Worker threads waiting for answers that the GTK thread gives later, such
// as the choice in a file dialog. Must outlive every turn of the main loop
// after its first ask.
class MainThreadAnswers {
public:
    using Answer = base::Result<std::string>;
    using Reply = std::function<void(Answer)>;

    // Runs `begin` on the GTK thread with a reply function, and blocks until
    // the reply has been called (only its first call counts) or until
    // close(). Must not be called on the GTK thread, which would wait for
    // itself.
    Answer ask(std::function<void(Reply)> begin);

    // At shutdown: every waiting and every later ask answers "the window is
    // closing", so no worker waits for a loop that no longer turns.
    void close();

private:
    struct Slot {
        bool answered = false;
        Answer answer;
    };
    std::mutex mu_;
    std::condition_variable changed_;
    bool closed_ = false;
};

}  // namespace tessaline::window
