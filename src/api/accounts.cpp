#include "api/accounts.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/delegation.hpp"
#include "auth/password.hpp"
#include "auth/username.hpp"
#include "base/fileio.hpp"
#include "base/format.hpp"
#include "base/strings.hpp"

namespace tessaline::api {

namespace {

constexpr std::string_view kAccountPrefix = "/api/account/";
constexpr mode_t kHomeMode = 0750;

// How an account is shown: never with its password, and with every list
// present even when empty.
base::OrderedJson accountView(const auth::Account& account) {
    base::OrderedJson view = base::OrderedJson::object();
    view["user"] = account.User;
    view["perm"] = account.Perm;
    view["resource_perms"] = account.ResourcePerm;
    view["home"] = account.Home;
    view["locked"] = account.Locked;
    view["admin"] = account.Admin;
    view["groups"] = account.Groups;
    view["protocols"] = account.Protocols;
    return view;
}

// A member of the body that is present and not null.
const base::Json* member(const base::Json& body, std::string_view key) {
    const auto it = body.find(std::string(key));
    if (it == body.end() || it->is_null()) return nullptr;
    return &*it;
}

// A member of a fixed type; throws nlohmann's type_error for another type.
template <typename T>
std::optional<T> optionalMember(const base::Json& body, std::string_view key) {
    if (member(body, key) == nullptr) return std::nullopt;
    T value{};
    base::readMember(body, key, value);
    return value;
}

struct CreateRequest {
    std::string user;
    std::string pass;
    std::string perm;  // text form
    std::string home;
    bool admin = false;
    std::string groups;         // comma list
    std::string resourcePerms;  // text form
    const base::Json* protocols = nullptr;
};

// Members present take the place of the unchanged values.
struct ChangeRequest {
    std::optional<std::string> pass;
    const base::Json* perm = nullptr;
    const base::Json* resourcePerms = nullptr;
    std::optional<std::string> home;
    std::optional<bool> locked;
    std::optional<bool> admin;
    const base::Json* groups = nullptr;
    const base::Json* protocols = nullptr;
};

// Members of a fixed type that hold another type make the body invalid, as
// a malformed body does; the members that take several forms are checked
// where they are used.
std::optional<CreateRequest> readCreateRequest(Reply& reply, const base::Json& body) {
    CreateRequest wanted;
    try {
        base::readMember(body, "user", wanted.user);
        base::readMember(body, "pass", wanted.pass);
        base::readMember(body, "perm", wanted.perm);
        base::readMember(body, "home", wanted.home);
        base::readMember(body, "admin", wanted.admin);
        base::readMember(body, "groups", wanted.groups);
        base::readMember(body, "resource_perms", wanted.resourcePerms);
    } catch (const base::Json::exception&) {
        httpError(reply, http::status::bad_request, "invalid JSON body");
        return std::nullopt;
    }
    wanted.protocols = member(body, "protocols");
    return wanted;
}

std::optional<ChangeRequest> readChangeRequest(Reply& reply, const base::Json& body) {
    ChangeRequest wanted;
    try {
        wanted.pass = optionalMember<std::string>(body, "pass");
        wanted.home = optionalMember<std::string>(body, "home");
        wanted.locked = optionalMember<bool>(body, "locked");
        wanted.admin = optionalMember<bool>(body, "admin");
    } catch (const base::Json::exception&) {
        httpError(reply, http::status::bad_request, "invalid JSON body");
        return std::nullopt;
    }
    wanted.perm = member(body, "perm");
    wanted.resourcePerms = member(body, "resource_perms");
    wanted.groups = member(body, "groups");
    wanted.protocols = member(body, "protocols");
    return wanted;
}

// Rights given as their text form or as their JSON object.
template <typename Set>
base::Result<Set> parseFlags(const base::Json& value, Set (*fromText)(std::string_view), std::string_view invalid) {
    if (value.is_string()) return fromText(value.get_ref<const std::string&>());
    if (value.is_object()) {
        try {
            return base::OrderedJson(value).get<Set>();
        } catch (const base::Json::exception&) {
        }
    }
    return base::fail(base::Error(std::string(invalid)));
}

// A comma list as text, or a JSON list of texts.
std::optional<std::vector<std::string>> textList(const base::Json& value) {
    if (value.is_string()) return config::SplitList(value.get_ref<const std::string&>());
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> items;
    for (const auto& item : value) {
        if (!item.is_string()) return std::nullopt;
        items.push_back(item.get<std::string>());
    }
    return items;
}

base::Result<std::vector<std::string>> parseProtocols(const base::Json& value) {
    const auto list = textList(value);
    if (!list) return base::fail(base::Error("invalid protocols"));
    return auth::NormalizeProtocols(*list);
}

// Whether a change takes away or alters access, so that what the user has
// open must not go on under the old terms. Unlocking or granting
// administrator rights alone only adds access.
bool changesAccess(const auth::Account& before, const auth::Account& after, bool newPassword) {
    return (after.Locked && !before.Locked) || (before.Admin && !after.Admin) || after.Groups != before.Groups ||
           newPassword || after.Perm != before.Perm || after.Home != before.Home ||
           after.ResourcePerm != before.ResourcePerm || after.Protocols != before.Protocols;
}

const Principal& callerOf(const Request& request) {
    static const Principal anonymous{.Anonymous = true};
    const Principal* principal = principalFrom(request);
    return principal != nullptr ? *principal : anonymous;
}

void refuse(Reply& reply, http::status status, const base::Error& err) { httpError(reply, status, err.message()); }

// Home rules broken by a caller who is not an administrator are refusals;
// other home errors are bad input.
http::status homeErrorStatus(const base::Error& err) {
    return err.is(kHomeOutsideOwnFolder) ? http::status::forbidden : http::status::bad_request;
}

base::Error createHome(const std::string& home) {
    if (home.empty()) return {};
    return base::makeDirs(home, kHomeMode);
}

class AccountResources {
public:
    explicit AccountResources(Resources resources) : res_(std::move(resources)) {}

    void serveList(Request& request, Reply& reply) const {
        switch (request.message.method()) {
            case http::verb::get: list(reply); return;
            case http::verb::post: create(request, reply); return;
            default: httpError(reply, http::status::method_not_allowed, "method not allowed");
        }
    }

    // The rest of the path is the name and, for POST, an action.
    void serveOne(Request& request, Reply& reply) const {
        const std::vector<std::string> parts = base::split(urlPath(request).substr(kAccountPrefix.size()), "/");
        if (parts[0].empty()) return httpError(reply, http::status::bad_request, "missing user");
        if (parts.size() > 2) return httpError(reply, http::status::not_found, "not found");
        const bool hasAction = parts.size() == 2;
        const auto method = request.message.method();
        if (method == http::verb::get && !hasAction) return show(parts[0], reply);
        if (method == http::verb::put && !hasAction) return change(parts[0], request, reply);
        if (method == http::verb::post) return act(parts[0], hasAction ? parts[1] : "", request, reply);
        httpError(reply, http::status::method_not_allowed, "method not allowed");
    }

private:
    void list(Reply& reply) const {
        base::OrderedJson views = base::OrderedJson::array();
        for (const auto& account : res_.mgr->ListAccounts()) views.push_back(accountView(account));
        writeJSON(reply, views);
    }

    void show(const std::string& name, Reply& reply) const {
        const auto account = res_.mgr->GetAccount(name);
        if (!account) return httpError(reply, http::status::not_found, "not found");
        writeJSON(reply, accountView(*account));
    }

    void create(Request& request, Reply& reply) const {
        const auto body = decodeJSONObject(reply, request);
        if (!body) return;
        const auto wanted = readCreateRequest(reply, *body);
        if (!wanted) return;
        if (wanted->user.empty() || wanted->pass.empty())
            return httpError(reply, http::status::bad_request, "user and pass required");
        if (const base::Error err = auth::ValidateUsername(wanted->user))
            return refuse(reply, http::status::bad_request, err);
        const Delegation rules(*res_.cfg, *res_.mgr, callerOf(request));
        if (const base::Error err = rules.checkNewName(wanted->user))
            return refuse(reply, http::status::forbidden, err);

        auth::Account account;
        account.User = wanted->user;
        account.Perm = auth::ParsePermFlags(wanted->perm);
        account.ResourcePerm = auth::ParseResourcePerms(wanted->resourcePerms);
        account.Groups = config::SplitList(wanted->groups);
        account.Admin = wanted->admin;
        if (wanted->protocols != nullptr) {
            auto protocols = parseProtocols(*wanted->protocols);
            if (!protocols) return refuse(reply, http::status::bad_request, protocols.error());
            account.Protocols = std::move(*protocols);
        }
        if (const base::Error err = rules.checkGrant(account.Admin, account.Groups, account.ResourcePerm))
            return refuse(reply, http::status::forbidden, err);
        auto home = rules.resolveHome(wanted->home, account.User);
        if (!home) return refuse(reply, homeErrorStatus(home.error()), home.error());
        if (const base::Error err = rules.checkHomeCollision(account.User, *home))
            return refuse(reply, homeErrorStatus(err), err);
        account.Home = std::move(*home);
        auto hash = auth::HashNewPassword(wanted->pass);
        if (!hash) return refuse(reply, http::status::bad_request, hash.error());
        account.Pass = std::move(*hash);

        if (const base::Error err = res_.mgr->AddAccount(account)) return refuse(reply, http::status::bad_request, err);
        if (const base::Error err = createHome(account.Home)) {
            // An account without its folder would fail at every sign-in.
            (void)res_.mgr->DeleteAccount(account.User);
            return httpError(reply, http::status::internal_server_error, base::format("cannot create home: %v", err));
        }
        finish(reply);
    }

    void change(const std::string& name, Request& request, Reply& reply) const {
        const Delegation rules(*res_.cfg, *res_.mgr, callerOf(request));
        if (const base::Error err = rules.checkTarget(name)) return refuse(reply, http::status::forbidden, err);
        const auto before = res_.mgr->GetAccount(name);
        if (!before) return httpError(reply, http::status::not_found, "not found");
        const auto body = decodeJSONObject(reply, request);
        if (!body) return;
        const auto wanted = readChangeRequest(reply, *body);
        if (!wanted) return;

        auth::Account after = *before;
        if (wanted->protocols != nullptr) {
            auto protocols = parseProtocols(*wanted->protocols);
            if (!protocols) return refuse(reply, http::status::bad_request, protocols.error());
            after.Protocols = std::move(*protocols);
        }
        const bool newPassword = wanted->pass && !wanted->pass->empty();
        if (newPassword) {
            auto hash = auth::HashNewPassword(*wanted->pass);
            if (!hash) return refuse(reply, http::status::bad_request, hash.error());
            after.Pass = std::move(*hash);
        }
        if (wanted->perm != nullptr) {
            auto perm = parseFlags(*wanted->perm, auth::ParsePermFlags, "invalid perm");
            if (!perm) return refuse(reply, http::status::bad_request, perm.error());
            after.Perm = *perm;
        }
        if (wanted->resourcePerms != nullptr) {
            auto rights = parseFlags(*wanted->resourcePerms, auth::ParseResourcePerms, "invalid resource_perms");
            if (!rights) return refuse(reply, http::status::bad_request, rights.error());
            after.ResourcePerm = *rights;
        }
        if (wanted->groups != nullptr) {
            auto groups = textList(*wanted->groups);
            if (!groups) return httpError(reply, http::status::bad_request, "invalid groups");
            after.Groups = std::move(*groups);
        }
        if (wanted->admin) after.Admin = *wanted->admin;
        if (wanted->locked) after.Locked = *wanted->locked;
        if (wanted->home) {
            auto home = rules.resolveHome(*wanted->home, before->User);
            if (!home) return refuse(reply, homeErrorStatus(home.error()), home.error());
            if (const base::Error err = rules.checkHomeCollision(before->User, *home))
                return refuse(reply, homeErrorStatus(err), err);
            after.Home = std::move(*home);
        }
        if (const base::Error err = rules.checkSelfModify(wanted->home.has_value(), *before, after))
            return refuse(reply, http::status::forbidden, err);
        if (const base::Error err = rules.checkGrant(after.Admin && !before->Admin, after.Groups, after.ResourcePerm))
            return refuse(reply, http::status::forbidden, err);
        if (wanted->home) {
            if (const base::Error err = createHome(after.Home))
                return httpError(reply, http::status::internal_server_error,
                                 base::format("cannot create home: %v", err));
        }

        if (const base::Error err = res_.mgr->UpdateAccount(after))
            return refuse(reply, http::status::bad_request, err);
        if (changesAccess(*before, after, newPassword)) kickUser(name);
        finish(reply);
    }

    void act(const std::string& name, std::string_view action, Request& request, Reply& reply) const {
        const Delegation rules(*res_.cfg, *res_.mgr, callerOf(request));
        if (const base::Error err = rules.checkTarget(name)) return refuse(reply, http::status::forbidden, err);
        if (action == "lock") {
            if (const base::Error err = res_.mgr->SetLocked(name, true))
                return refuse(reply, http::status::bad_request, err);
            kickUser(name);
        } else if (action == "unlock") {
            if (const base::Error err = res_.mgr->SetLocked(name, false))
                return refuse(reply, http::status::bad_request, err);
        } else if (action == "delete") {
            // The home folder and its files stay on disk.
            if (const base::Error err = res_.mgr->DeleteAccount(name))
                return refuse(reply, http::status::bad_request, err);
            kickUser(name);
        } else if (action == "reset-password") {
            const auto body = decodeJSONObject(reply, request);
            if (!body) return;
            std::string password;
            try {
                base::readMember(*body, "password", password);
            } catch (const base::Json::exception&) {
                return httpError(reply, http::status::bad_request, "invalid JSON body");
            }
            if (password.empty()) return httpError(reply, http::status::bad_request, "password required");
            auto hash = auth::HashNewPassword(password);
            if (!hash) return refuse(reply, http::status::bad_request, hash.error());
            if (const base::Error err = res_.mgr->SetPassword(name, *hash))
                return refuse(reply, http::status::bad_request, err);
            kickUser(name);
        } else {
            return httpError(reply, http::status::bad_request, "unknown action");
        }
        finish(reply);
    }

    // The change is in the store: copy it into the configuration, save and
    // announce it, and answer.
    void finish(Reply& reply) const {
        res_.syncAccounts();
        if (res_.persist(reply)) writeJSON(reply, base::OrderedJson{{"status", "ok"}});
    }

    const Resources res_;
};

}  // namespace

Handler accountListHandler(const Resources& resources) {
    auto accounts = std::make_shared<const AccountResources>(resources);
    return [accounts](Request& request, Reply& reply) { accounts->serveList(request, reply); };
}

Handler accountHandler(const Resources& resources) {
    auto accounts = std::make_shared<const AccountResources>(resources);
    return [accounts](Request& request, Reply& reply) { accounts->serveOne(request, reply); };
}

}  // namespace tessaline::api
