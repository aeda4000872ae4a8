/*
 * Checks what a caller who is not an administrator may do to accounts, and works out the home
 * directory to store. The checks return an empty error for yes and change nothing themselves, so
 * they have to run before an account is saved. Administrators pass them at once; only resolveHome
 * still constrains them. Root, administrator names and groups are a snapshot taken at
 * construction, while accounts are looked up live.
 */
#include "api/delegation.hpp"

#include <algorithm>

#include "api/auth.hpp"
#include "auth/home_path.hpp"
#include "auth/username.hpp"
#include "base/format.hpp"
#include "base/strings.hpp"

namespace tessaline::api {

namespace {

// The resource rights in the order the target check names them.
constexpr std::string_view kResourceRights[] = {"dashboard", "api",      "triggers", "webhooks",
                                                "activity_log", "sessions", "accounts", "config"};

base::Error homeOutsideOwnFolder() {
    return base::Error("only administrators can set a home outside the account's own directory",
                       kHomeOutsideOwnFolder);
}

// `path` is `folder` or lies below it; both absolute and clean.
bool isWithin(const std::string& folder, const std::string& path) {
    // The root folder needs its own case: "/" has size 1, and in "/srv" the character at index 1
    // is "s", not a slash.
    if (folder == "/" || path == folder) return true;
    // The slash test keeps siblings apart. With folder "/srv/bob", the path "/srv/bobby" shares
    // the prefix but has "b" at index 8, while "/srv/bob/docs" has the slash there.
    return path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/';
}

// `home` under `root` without touching the disk, with the separators
// SafeJoin accepts.
std::string lexicalJoin(const std::string& root, std::string_view home) {
    std::string relative(home);
    // Without this, a home such as "bob\..\eve" would look like a single odd folder name here and
    // its climb out of "bob" would go unnoticed.
    std::replace(relative.begin(), relative.end(), '\\', '/');
    return base::cleanAbsolutePath(root + "/" + relative);
}

// How two homes are compared for collisions: clients on other systems
// ignore case and trailing dots and spaces in folder names.
std::string collisionForm(const std::string& home) {
    // "/srv/Bob. " loses the space, then the dot, and compares as "/srv/bob". The size limit in
    // the loop keeps at least the leading slash.
    std::string form = base::cleanAbsolutePath(home);
    while (form.size() > 1 && (form.back() == '.' || form.back() == ' ')) form.pop_back();
    return base::toLower(form);
}

}  // namespace

// Stores references to cfg, mgr and caller, so all three must outlive this object. The copied
// lists let later checks run without the lock; checkTarget still reads the live ones through
// isAdmin.
Delegation::Delegation(const config::Config& cfg, const auth::UserManager& mgr, const Principal& caller)
    : cfg_(cfg), mgr_(mgr), caller_(caller) {
    const auto lock = cfg.ReadLock();
    root_ = cfg.Root;
    adminUsers_ = cfg.AdminUsers;
    adminGroups_ = cfg.AdminGroups;
}

base::Error Delegation::checkNewName(std::string_view name) const {
    if (caller_.Admin) return {};
    const std::string normalized = auth::NormalizeUsername(name);
    // isAdmin treats an account as administrator by its name alone, so creating one with a listed
    // name would amount to granting admin rights.
    for (const auto& adminName : adminUsers_)
        if (auth::NormalizeUsername(adminName) == normalized)
            return base::errorf("only administrators can create the account %q", name);
    return {};
}

base::Error Delegation::checkGrant(bool adminWanted, const std::vector<std::string>& groups,
                                   const auth::ResourcePerms& rights) const {
    if (caller_.Admin) return {};
    if (adminWanted) return base::Error("only administrators can grant admin rights");
    for (const auto& group : groups)
        if (std::find(adminGroups_.begin(), adminGroups_.end(), group) != adminGroups_.end())
            return base::errorf("only administrators can add users to admin group %q", group);
    // HasResourcePerm belongs to Account, so the requested rights are put into a scratch account
    // just to ask it.
    auth::Account wanted;
    wanted.ResourcePerm = rights;
    // Only the names in kResourceRights are looked at, here and in checkTarget, so a new right has
    // to be added there to be covered.
    for (const auto right : kResourceRights)
        if (wanted.HasResourcePerm(right) && !caller_.can(right))
            return base::errorf("cannot grant %q permission you do not hold", right);
    return {};
}

base::Error Delegation::checkTarget(const std::string& name) const {
    if (caller_.Admin) return {};
    const auto target = mgr_.GetAccount(name);
    if (!target) return {};
    if (isAdmin(cfg_, *target)) return base::Error("only administrators can modify an administrator account");
    // The caller's own account skips the rights and home tests below; checkSelfModify limits what
    // may change on it.
    if (target->User == caller_.User) return {};
    for (const auto right : kResourceRights)
        if (target->HasResourcePerm(right) && !caller_.can(right))
            return base::errorf("cannot modify an account holding the %q permission you do not hold", right);
    if (!root_.empty() && !target->Home.empty()) {
        // An own folder that cannot be resolved counts as a home outside it, so the doubtful case
        // is refused.
        const auto own = ownFolder(target->User);
        if (!own) return homeOutsideOwnFolder();
        if (!isWithin(*own, target->Home))
            return base::Error("cannot modify an account whose home is outside its own directory");
    }
    return {};
}

base::Result<std::string> Delegation::resolveHome(std::string_view home, const std::string& name) const {
    if (root_.empty()) {
        if (home.empty()) return std::string();
        return base::fail(base::Error("server root is not configured; cannot set home"));
    }
    // A given home is relative to the server root, not to the account's folder. With root "/srv"
    // and name "bob", an empty home means "/srv/bob" and "bob/docs" is accepted, but "docs" means
    // "/srv/docs" and is refused unless the caller is an administrator.
    const std::string_view wanted = home.empty() ? std::string_view(name) : home;
    // Checked before the disk is asked, so that a climb out of the own
    // folder is refused as such rather than as an invalid path.
    if (!caller_.Admin && !isWithin(lexicalJoin(root_, name), lexicalJoin(root_, wanted)))
        return base::fail(homeOutsideOwnFolder());
    auto resolved = auth::SafeJoin(root_, wanted);
    if (!resolved) return base::fail(base::errorf("invalid home: %v", resolved.error()));
    if (!caller_.Admin) {
        const auto own = ownFolder(name);
        if (!own) return base::fail(base::errorf("invalid home: %v", own.error()));
        // Links inside the own folder may still lead elsewhere.
        if (!isWithin(*own, *resolved)) return base::fail(homeOutsideOwnFolder());
    }
    return resolved;
}

base::Error Delegation::checkHomeCollision(const std::string& name, const std::string& home) const {
    if (caller_.Admin || home.empty()) return {};
    const std::string wanted = collisionForm(home);
    for (const auto& other : mgr_.ListAccounts()) {
        // The account itself is skipped, ignoring case, so that saving it again with its present
        // home is no collision.
        if (base::equalFold(other.User, name) || other.Home.empty()) continue;
        // Reuses the general home error, so the message does not say that another account has this
        // folder.
        if (collisionForm(other.Home) == wanted) return homeOutsideOwnFolder();
    }
    return {};
}

base::Error Delegation::checkSelfModify(bool homeGiven, const auth::Account& before,
                                        const auth::Account& after) const {
    if (caller_.Admin || !base::equalFold(before.User, caller_.User)) return {};
    if (homeGiven && after.Home != before.Home) return base::Error("cannot change your own home directory");
    if (after.Locked != before.Locked) return base::Error("cannot change your own lock state");
    // True only for a permission switched on by this change; giving one up is allowed.
    const auto gained = [](bool now, bool then) { return now && !then; };
    if (gained(after.Perm.Read, before.Perm.Read) || gained(after.Perm.Write, before.Perm.Write) ||
        gained(after.Perm.Delete, before.Perm.Delete) || gained(after.Perm.List, before.Perm.List))
        return base::Error("cannot grant yourself file permissions you do not hold");
    // An empty list allows every protocol.
    const bool widened =
        !before.Protocols.empty() &&
        (after.Protocols.empty() || std::any_of(after.Protocols.begin(), after.Protocols.end(), [&](const auto& p) {
             return std::find(before.Protocols.begin(), before.Protocols.end(), p) == before.Protocols.end();
         }));
    // Going from "sftp" alone to an empty list widens, as does adding "ftp" to it. Going from an
    // empty list to "sftp" narrows and passes.
    if (widened) return base::Error("cannot widen your own allowed protocols");
    // Groups may be left but not joined, since only names in the new list are looked up in the old
    // one.
    for (const auto& group : after.Groups)
        if (std::find(before.Groups.begin(), before.Groups.end(), group) == before.Groups.end())
            return base::Error("cannot add yourself to new groups");
    return {};
}

// Uses the same SafeJoin as the homes it is compared with, so isWithin sees two paths resolved
// alike even when the root itself contains a link.
base::Result<std::string> Delegation::ownFolder(const std::string& name) const { return auth::SafeJoin(root_, name); }

}  // namespace tessaline::api
