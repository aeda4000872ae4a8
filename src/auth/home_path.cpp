#include "auth/home_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/strings.hpp"
#include "base/syserr.hpp"

namespace tessaline::auth {
namespace {

// Lexical clean with "/" separators: repeated separators collapse, "."
// pieces go, ".." removes the piece before it (and is dropped at the top of
// an absolute path). An empty result is ".".
std::string cleanPath(std::string_view path) {
    const bool rooted = path.starts_with('/');
    std::vector<std::string_view> parts;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!rooted)
                parts.push_back(part);
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    return out.empty() ? "." : out;
}

std::string joinPath(const std::string& dir, std::string_view name) {
    if (name.empty()) return dir;
    return dir.ends_with('/') ? dir + std::string(name) : dir + "/" + std::string(name);
}

base::Result<std::string> absolutePath(std::string_view path) {
    if (path.starts_with('/')) return cleanPath(path);
    std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
    if (!cwd) return base::fail(base::sysError("getwd", errno));
    return cleanPath(joinPath(cwd.get(), path));
}

// realpath(3); the errno of a failure is kept in `err`.
bool realPath(const std::string& path, std::string& resolved, int& err) {
    std::unique_ptr<char, decltype(&std::free)> out(realpath(path.c_str(), nullptr), &std::free);
    if (!out) {
        err = errno;
        return false;
    }
    resolved = out.get();
    return true;
}

base::Error cannotVerify() { return base::Error("cannot verify path security"); }

// Resolves a path that may not exist yet: the nearest existing ancestor is
// resolved and the missing pieces are appended to it. A missing piece that
// is itself a dangling link is refused, since where it leads cannot be
// checked and creating the folder later would follow it.
base::Result<std::string> resolveMissing(const std::string& path) {
    std::vector<std::string> missing;
    std::string current = path;
    for (;;) {
        struct stat st;
        if (lstat(current.c_str(), &st) == 0) return base::fail(cannotVerify());
        const size_t slash = current.rfind('/');
        const std::string parent = slash == 0 ? "/" : current.substr(0, slash);
        if (parent == current) return base::fail(cannotVerify());
        missing.push_back(current.substr(slash + 1));
        current = parent;

        std::string resolved;
        int err = 0;
        if (realPath(current, resolved, err)) {
            for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved = joinPath(resolved, *it);
            return resolved;
        }
        if (err != ENOENT) return base::fail(cannotVerify());
    }
}

// The link-resolved form of an absolute, clean path that may not exist.
base::Result<std::string> resolveLinks(const std::string& path) {
    std::string resolved;
    int err = 0;
    if (realPath(path, resolved, err)) return resolved;
    if (err != ENOENT) return base::fail(base::sysError("lstat " + path, err));
    return resolveMissing(path);
}

bool isWithin(const std::string& root, const std::string& target) {
    if (target == root || root == "/") return true;
    return target.starts_with(root) && target[root.size()] == '/';
}

}  // namespace

base::Result<std::string> SafeJoin(std::string_view root, std::string_view home) {
    // The OS would read a path only up to a NUL byte, not what was checked.
    if (root.find('\0') != std::string_view::npos || home.find('\0') != std::string_view::npos)
        return base::fail(cannotVerify());

    std::string relative(home);
    std::replace(relative.begin(), relative.end(), '\\', '/');
    relative = cleanPath(relative);
    if (relative.size() >= 2 && relative[1] == ':')
        return base::fail(base::Error("absolute volume paths not allowed"));
    // Homes are always below the root, however they are written.
    if (relative.starts_with('/')) relative.erase(0, 1);
    if (relative == ".") relative.clear();
    if (relative == ".." || relative.starts_with("../"))
        return base::fail(base::Error("path traversal detected and blocked"));

    auto absRoot = absolutePath(root);
    if (!absRoot) return base::fail(absRoot.error());
    const std::string target = joinPath(*absRoot, relative);

    // A root that does not exist yet is resolved through its nearest existing
    // ancestor, like the target, so that both sides see the same links.
    auto realRoot = resolveLinks(*absRoot);
    if (!realRoot) return base::fail(realRoot.error());
    auto realTarget = resolveLinks(target);
    if (!realTarget) return base::fail(realTarget.error());

    if (!isWithin(*realRoot, *realTarget)) return base::fail(base::Error("path escapes root"));
    return realTarget;
}

}  // namespace tessaline::auth
