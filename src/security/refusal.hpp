// Logging of refused connections, at most once a minute per protocol,
// address and reason, with a hook that feeds the activity records.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/shared_slot.hpp"
#include "base/timetext.hpp"
#include "security/clock.hpp"

namespace tessaline::security {

// The reasons listeners pass to LogRefusal.
inline constexpr std::string_view kRefusedAddress = "this address is not allowed";
inline constexpr std::string_view kRefusedTooMany = "too many connections";

// Receives (protocol in capitals, client address, reason) for each refusal
// that is logged. Runs on the refusing thread with no lock held.
using RefusalHook =
    std::function<void(const std::string& protocol, const std::string& address, const std::string& reason)>;

// The refusal memory and hook slot; LogRefusal and SetRefusalHook use the
// process-wide one.
class RefusalLog {
public:
    // The memory is emptied when it holds more keys than this.
    static constexpr std::size_t kMaxKeys = 4095;

    explicit RefusalLog(NowFunc now = base::now);

    void Log(std::string_view protocol, std::string_view address, std::string_view reason);
    // An empty hook removes the installed one.
    void SetHook(RefusalHook hook);

private:
    NowFunc now_;
    std::mutex mu_;
    std::unordered_map<std::string, base::TimePoint> lastLogged_;
    base::SharedSlot<RefusalHook> hook_;
};

// Logs "[WARN] <protocol> connection from <address> refused: <reason>" and
// calls the hook, unless the same refusal was logged less than a minute ago.
void LogRefusal(std::string_view protocol, std::string_view address, std::string_view reason);
void SetRefusalHook(RefusalHook hook);

}  // namespace tessaline::security
