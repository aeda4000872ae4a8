#include "security/refusal.hpp"

#include <chrono>

#include "base/log.hpp"

namespace tessaline::security {

namespace {

RefusalLog& processRefusals() {
    static RefusalLog instance;
    return instance;
}

}  // namespace

RefusalLog::RefusalLog(NowFunc now) : now_(std::move(now)) {}

void RefusalLog::Log(std::string_view protocol, std::string_view address, std::string_view reason) {
    std::string key;
    key.reserve(protocol.size() + address.size() + reason.size() + 2);
    key.append(protocol).append("|").append(address).append("|").append(reason);
    const base::TimePoint now = now_();
    {
        std::lock_guard lock(mu_);
        if (const auto it = lastLogged_.find(key);
            it != lastLogged_.end() && now - it->second < std::chrono::seconds(60))
            return;
        if (lastLogged_.size() > kMaxKeys) lastLogged_.clear();
        lastLogged_[std::move(key)] = now;
    }
    base::logWarn("%s connection from %s refused: %s", protocol, address, reason);
    if (const auto hook = hook_.load()) (*hook)(std::string(protocol), std::string(address), std::string(reason));
}

void RefusalLog::SetHook(RefusalHook hook) {
    hook_.store(hook ? std::make_shared<const RefusalHook>(std::move(hook)) : nullptr);
}

void LogRefusal(std::string_view protocol, std::string_view address, std::string_view reason) {
    processRefusals().Log(protocol, address, reason);
}

void SetRefusalHook(RefusalHook hook) { processRefusals().SetHook(std::move(hook)); }

}  // namespace tessaline::security
