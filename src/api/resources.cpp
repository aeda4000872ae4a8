#include "api/resources.hpp"

#include <mutex>

#include "base/log.hpp"
#include "events/stream.hpp"
#include "sessions/registry.hpp"

namespace tessaline::api {

namespace {

// One process-wide lock for copying live state into the configuration.
std::mutex& configCopyMutex() {
    static std::mutex mu;
    return mu;
}

}  // namespace

void Resources::notifyChange() const {
    if (onChange) onChange();
}

bool Resources::persist(Reply& reply) const {
    bool hasFile = false;
    {
        const auto lock = cfg->ReadLock();
        hasFile = !cfg->FileConfigPath.empty();
    }
    if (hasFile) {
        if (const base::Error err = cfg->Persist()) {
            base::logf("[ERROR] Persist config: %s", err.message());
            httpError(reply, http::status::internal_server_error, "change applied but saving the config file failed");
            return false;
        }
    }
    notifyChange();
    return true;
}

void Resources::syncAccounts() const {
    updateConfig([this](config::Config& c) { c.Accounts = mgr->ListAccounts(); });
}

void Resources::updateConfig(const std::function<void(config::Config&)>& copy) const {
    const std::lock_guard guard(configCopyMutex());
    const auto lock = cfg->WriteLock();
    copy(*cfg);
}

std::optional<base::Json> decodeJSON(Reply& reply, const Request& request) {
    // The chain answers bodies over the limit before the routes; this covers
    // a handler reached some other way.
    if (request.bodyTooLarge) {
        httpError(reply, http::status::payload_too_large, "request body too large");
        return std::nullopt;
    }
    base::Json value = base::Json::parse(request.message.body(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) {
        httpError(reply, http::status::bad_request, "invalid JSON body");
        return std::nullopt;
    }
    return value;
}

std::optional<base::Json> decodeJSONObject(Reply& reply, const Request& request) {
    auto body = decodeJSON(reply, request);
    if (body && !body->is_object()) {
        httpError(reply, http::status::bad_request, "invalid JSON body");
        return std::nullopt;
    }
    return body;
}

void kickUser(const std::string& name) {
    sessions::KillByUser(name);
    events::CloseUserWS(name);
}

}  // namespace tessaline::api
