#include "sessions/registry.hpp"

#include <algorithm>
#include <mutex>

#include "base/format.hpp"

namespace tessaline::sessions {

void to_json(base::OrderedJson& j, const SessionInfo& s) {
    j = base::OrderedJson::object();
    j["id"] = s.ID;
    j["user"] = s.User;
    j["protocol"] = s.Protocol;
    j["remote"] = s.Remote;
    j["started_at"] = base::formatRFC3339Nano(s.StartedAt, /*utc=*/false);
}

std::string newSessionID(base::TimePoint now) {
    static std::atomic<uint64_t> counter{0};
    const uint64_t n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    return base::format("sess-%d-%d", now.time_since_epoch().count(), n);
}

Registry::Registry(NowFunc now) : now_(std::move(now)) {}

std::string Registry::Register(std::string_view protocol, std::string_view user, std::string_view remote,
                               Closer closer) {
    const base::TimePoint started = now_();
    SessionInfo info{newSessionID(started), std::string(user), std::string(protocol), std::string(remote), started};
    std::string id = info.ID;
    std::unique_lock lock(mu_);
    sessions_.insert_or_assign(id, std::move(info));
    if (closer) closers_.insert_or_assign(id, std::move(closer));
    return id;
}

void Registry::Unregister(const std::string& id) {
    std::unique_lock lock(mu_);
    sessions_.erase(id);
    closers_.erase(id);
}

std::vector<SessionInfo> Registry::List() const {
    std::vector<SessionInfo> out;
    {
        std::shared_lock lock(mu_);
        out.reserve(sessions_.size());
        for (const auto& [id, info] : sessions_) out.push_back(info);
    }
    std::sort(out.begin(), out.end(), [](const SessionInfo& a, const SessionInfo& b) {
        if (a.StartedAt != b.StartedAt) return a.StartedAt < b.StartedAt;
        return a.ID < b.ID;
    });
    return out;
}

base::Error Registry::Kill(const std::string& id) {
    Closer closer;
    {
        std::shared_lock lock(mu_);
        if (const auto it = closers_.find(id); it != closers_.end()) closer = it->second;
    }
    if (!closer) return base::errorf("session %s not found or not closable", id);
    // The closer usually unregisters the session itself, so no lock is held here.
    if (base::Error err = closer()) return err;
    Unregister(id);
    return {};
}

void Registry::KillByUser(std::string_view user) {
    std::vector<std::string> ids;
    {
        std::shared_lock lock(mu_);
        for (const auto& [id, info] : sessions_)
            if (info.User == user) ids.push_back(id);
    }
    for (const auto& id : ids) (void)Kill(id);
}

Registry& registry() {
    static Registry instance;
    return instance;
}

std::string Register(std::string_view protocol, std::string_view user, std::string_view remote, Closer closer) {
    return registry().Register(protocol, user, remote, std::move(closer));
}
void Unregister(const std::string& id) { registry().Unregister(id); }
std::vector<SessionInfo> List() { return registry().List(); }
base::Error Kill(const std::string& id) { return registry().Kill(id); }
void KillByUser(std::string_view user) { return registry().KillByUser(user); }

}  // namespace tessaline::sessions
