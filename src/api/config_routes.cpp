/*
 * Serves the settings resource: a GET writes the public view of the configuration, a POST changes
 * the settings listed in two tables. A change passes through checkChange, which can refuse but
 * modifies nothing, then store, which writes under the configuration's lock, then the
 * disconnecting of refused clients and the persist step. The tables tie each JSON key to a Config
 * member, and address lists also to the filter they feed, so checking and storing work from the
 * same rows.
 */
#include "api/config_routes.hpp"

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "base/format.hpp"
#include "base/log.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "events/stream.hpp"
#include "security/ipfilter.hpp"
#include "sessions/registry.hpp"

namespace tessaline::api {

namespace {

using config::Config;

// The member pointer names a field without naming an object, so one table serves whichever Config
// is passed to store.
struct LogFileSetting {
    std::string_view key;
    std::string Config::*field;
};
// A new row here is accepted, checked and stored with no further code, under the rules for log
// paths: administrators only, and absolute or empty.
constexpr LogFileSetting kLogFileSettings[] = {
    {"log-auto-save-ftp", &Config::LogAutoSaveFTP},
    {"log-auto-save-ftps", &Config::LogAutoSaveFTPS},
    {"log-auto-save-sftp", &Config::LogAutoSaveSFTP},
};

struct AddressListSetting {
    std::string_view key;
    std::vector<std::string> Config::*field;
    void (*install)(security::IPNets);  // replaces the process-wide list
};
constexpr AddressListSetting kAddressListSettings[] = {
    {"ip-whitelist", &Config::IPWhitelist, security::SetIPWhitelist},
    {"ip-blacklist", &Config::IPBlacklist, security::SetIPBlacklist},
};

bool settable(std::string_view key) {
    for (const auto& setting : kLogFileSettings)
        if (setting.key == key) return true;
    for (const auto& setting : kAddressListSettings)
        if (setting.key == key) return true;
    return false;
}

struct Refusal {
    http::status status;
    std::string message;
};

// A checked change, ready to be stored.
struct SettingsChange {
    // The pointers refer to rows of the constant tables, which live as long as the program, so a
    // change can be moved without leaving them dangling.
    std::vector<std::pair<const LogFileSetting*, std::string>> logFiles;
    // Holds one list in two forms: the text entries for the configuration and the parsed nets for
    // the running filter.
    struct AddressList {
        const AddressListSetting* setting;
        std::vector<std::string> entries;
        security::IPNets nets;
    };
    std::vector<AddressList> addressLists;
};

std::expected<SettingsChange, Refusal> checkChange(const base::Json& body, bool callerIsAdmin) {
    const auto refuse = [](http::status status, std::string message) {
        return std::unexpected(Refusal{status, std::move(message)});
    };
    const auto notText = [&](std::string_view key) {
        return refuse(http::status::bad_request, base::format("%s must be a string", key));
    };
    // Unknown keys are looked for first, so a misspelt key refuses the whole request instead of
    // being ignored beside valid ones. An object without keys passes and yields an empty change.
    for (const auto& [key, value] : body.items())
        if (!settable(key))
            return refuse(http::status::bad_request, "unknown or read-only setting " + base::quote(key));

    SettingsChange change;
    for (const auto& setting : kLogFileSettings) {
        const auto it = body.find(setting.key);
        if (it == body.end()) continue;
        if (!it->is_string()) return notText(setting.key);
        // Other callers get this far with the "config" right from the route table and can change
        // address lists only.
        if (!callerIsAdmin) return refuse(http::status::forbidden, "only administrators can change log file paths");
        std::string path = it->get<std::string>();
        if (!path.empty() && !path.starts_with('/'))
            return refuse(http::status::bad_request, std::string(setting.key) + " must be an absolute path");
        // Empty keeps its meaning: the service logs to the process log.
        if (!path.empty()) path = base::cleanAbsolutePath(path);
        change.logFiles.emplace_back(&setting, std::move(path));
    }
    for (const auto& setting : kAddressListSettings) {
        const auto it = body.find(setting.key);
        if (it == body.end()) continue;
        if (!it->is_string()) return notText(setting.key);
        std::vector<std::string> entries = config::SplitList(it->get<std::string>());
        // Parsing happens before the write lock is taken because install returns nothing and so
        // cannot report a bad entry. The list is parsed before entries is moved from below.
        auto nets = security::MakeIPNets(entries);
        if (!nets) return refuse(http::status::bad_request, nets.error().message());
        change.addressLists.push_back({&setting, std::move(entries), std::move(*nets)});
    }
    return change;
}

// Stores the change. The process-wide address lists are replaced under the
// same lock, so that two changes at once cannot leave the configuration
// saying one thing and the running filters another.
void store(Config& cfg, SettingsChange change) {
    const auto lock = cfg.WriteLock();
    // The arrow binds tighter than ".*", so this reads as cfg.*(setting->field): the row supplies
    // the member pointer, which is then applied to cfg.
    for (auto& [setting, path] : change.logFiles) cfg.*setting->field = std::move(path);
    for (auto& list : change.addressLists) {
        cfg.*list.setting->field = std::move(list.entries);
        list.setting->install(std::move(list.nets));
    }
}

// Ends the sessions and closes the event streams of clients whose address
// the filters no longer allow.
void disconnectRefusedClients() {
    for (const auto& session : sessions::List()) {
        // Asks the filters that store has just installed, so this has to run after it; the old
        // lists would spare clients the new ones refuse.
        if (security::IPAllowed(session.Remote)) continue;
        base::logAudit("disconnecting %s session %s (%s) from blocked IP %s", session.Protocol, session.ID,
                       session.User, session.Remote);
        // A session that ends by itself meanwhile is gone either way.
        (void)sessions::Kill(session.ID);
    }
    // A stream with no recorded address cannot be tested and stays open.
    events::CloseWSWhere([](const events::ClientInfo& client) {
        return !client.RemoteIP.empty() && !security::IPAllowed(client.RemoteIP);
    });
}

}  // namespace

Handler configHandler(Resources resources) {
    return [resources = std::move(resources)](Request& request, Reply& reply) {
        const auto method = request.message.method();
        if (method == http::verb::get) {
            writeJSON(reply, base::OrderedJson(resources.cfg->PublicView()));
            return;
        }
        if (method != http::verb::post) {
            httpError(reply, http::status::method_not_allowed, "method not allowed");
            return;
        }
        const auto body = decodeJSONObject(reply, request);
        if (!body) return;
        const Principal* caller = principalFrom(request);
        // A request without a principal is treated as coming from a caller who is not an
        // administrator.
        auto change = checkChange(*body, caller != nullptr && caller->Admin);
        if (!change) {
            httpError(reply, change.error().status, change.error().message);
            return;
        }
        // Read before the change is moved into store, after which its lists can no longer be
        // relied on.
        const bool addressesChanged = !change->addressLists.empty();
        store(*resources.cfg, std::move(*change));
        // Runs once store has returned and released the write lock, and is skipped when only log
        // files changed, since that refuses no client.
        if (addressesChanged) disconnectRefusedClients();
        if (!resources.persist(reply)) return;
        writeJSON(reply, base::OrderedJson{{"status", "ok"}});
    };
}

}  // namespace tessaline::api
