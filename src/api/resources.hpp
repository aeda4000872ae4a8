// What the resource handlers of the admin API share: the live configuration
// and account store, reading a JSON body, and making a change last (copied
// into the configuration, saved, and announced to the owner of the engine).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/handler.hpp"

namespace tessaline::api {

struct Resources {
    std::shared_ptr<config::Config> cfg;
    std::shared_ptr<auth::UserManager> mgr;
    std::function<void()> onChange;  // may be empty

    // Tells the owner of the engine that something changed.
    void notifyChange() const;
    // Saves the configuration when it has a file, then notifies. A failed
    // save is logged and answered 500 (the change stays in effect, nobody is
    // notified); returns whether the handler may go on to answer.
    bool persist(Reply& reply) const;
    // Copies the account store's list into the configuration.
    void syncAccounts() const;
    // Copies `copy`'s result into the configuration under the same lock as
    // syncAccounts, so that two copies never interleave.
    void updateConfig(const std::function<void(config::Config&)>& copy) const;
};

// The body as one JSON value. On failure the reply holds the answer: 413
// "request body too large" or 400 "invalid JSON body".
std::optional<base::Json> decodeJSON(Reply& reply, const Request& request);
// The same for routes whose bodies are JSON objects: any other value is
// answered 400 "invalid JSON body".
std::optional<base::Json> decodeJSONObject(Reply& reply, const Request& request);

// Ends every session of `name` and closes its event streams.
void kickUser(const std::string& name);

}  // namespace tessaline::api
