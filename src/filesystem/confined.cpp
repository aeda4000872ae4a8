#include "filesystem/confined.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/fileio.hpp"
#include "base/syserr.hpp"

namespace tessaline::filesystem {
namespace {

base::Error lookupError(int err) {
    // RESOLVE_BENEATH reports every way out of the home as EXDEV.
    if (err == EXDEV) return errEscapes();
    return base::errnoError(err);
}

}  // namespace

base::Error errEscapes() { return base::Error("path escapes from parent"); }

std::pair<std::string_view, std::string_view> splitParent(std::string_view rel) {
    const size_t slash = rel.rfind('/');
    if (slash == std::string_view::npos) return {".", rel};
    return {rel.substr(0, slash), rel.substr(slash + 1)};
}

std::string entryName(const std::string& root, std::string_view rel) {
    if (rel != ".") return std::string(splitParent(rel).second);
    std::string_view r = root;
    while (r.size() > 1 && r.back() == '/') r.remove_suffix(1);
    const size_t slash = r.rfind('/');
    return std::string(slash == std::string_view::npos || r.size() == 1 ? r : r.substr(slash + 1));
}

base::Result<HomeDir> HomeDir::open(const std::string& root) {
    constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(root.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT) {
        if (base::Error err = base::makeDirs(root, kFolderMode)) return base::fail(err);
        fd = ::open(root.c_str(), kFlags);
    }
    if (fd < 0) {
        const int err = errno;
        struct stat st {};
        if (err == ENOTDIR && ::lstat(root.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return base::fail(errEscapes());
        return base::fail(base::errnoError(err));
    }
    return HomeDir(Fd(fd), false);
}

base::Result<HomeDir> HomeDir::openCached(const std::string& root) {
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_CACHED;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, root.c_str(), &how, sizeof how);
    if (fd >= 0) return HomeDir(Fd(static_cast<int>(fd)), true);
    // Whatever else went wrong is for open to find out and answer.
    return base::fail(base::Error("home not in the lookup cache", kWouldWait));
}

base::Result<Fd> HomeDir::openBeneath(std::string_view rel, int flags, mode_t mode) const {
    const std::string name(rel);
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (cachedOnly_ ? RESOLVE_CACHED : 0);
    for (;;) {
        const long fd = ::syscall(SYS_openat2, fd_.get(), name.c_str(), &how, sizeof how);
        if (fd >= 0) return Fd(static_cast<int>(fd));
        if (cachedOnly_ && errno == EAGAIN) return base::fail(base::Error("name not in the lookup cache", kWouldWait));
        // EAGAIN: a concurrent rename made the kernel unsure about a "..";
        // the lookup is safe to repeat.
        if (errno == EINTR || errno == EAGAIN) continue;
        return base::fail(lookupError(errno));
    }
}

base::Result<Fd> HomeDir::openParent(std::string_view rel) const {
    return openBeneath(splitParent(rel).first, O_PATH | O_DIRECTORY);
}

base::Result<Fd> HomeDir::openFile(std::string_view rel, int flags, mode_t mode) const {
    if ((flags & O_CREAT) && rel != ".") {
        if (base::Error err = mkdirAll(splitParent(rel).first)) return base::fail(err);
    }
    return openBeneath(rel, flags, mode);
}

base::Error HomeDir::mkdirAll(std::string_view relDir) const {
    if (relDir == ".") return {};
    size_t end = 0;
    while (end != std::string_view::npos) {
        end = relDir.find('/', end + 1);
        const std::string_view prefix = relDir.substr(0, end);
        auto existing = openBeneath(prefix, O_PATH | O_DIRECTORY);
        if (existing) continue;
        if (!existing.error().is(base::kNotExist)) return existing.error();
        // Each prefix is looked up from the home again rather than from the
        // previous folder's handle, so in-home links such as "../x" resolve.
        auto parent = openParent(prefix);
        if (!parent) return parent.error();
        const std::string name(splitParent(prefix).second);
        if (::mkdirat(parent->get(), name.c_str(), kFolderMode) != 0 && errno != EEXIST) return base::errnoError(errno);
        // Another session may have created it meanwhile; it must be a folder.
        auto created = openBeneath(prefix, O_PATH | O_DIRECTORY);
        if (!created) return created.error();
    }
    return {};
}

base::Error HomeDir::remove(std::string_view rel) const {
    auto parent = openParent(rel);
    if (!parent) return parent.error();
    const std::string name(splitParent(rel).second);
    struct stat st {};
    if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return base::errnoError(errno);
    if (::unlinkat(parent->get(), name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0)
        return base::errnoError(errno);
    return {};
}

}  // namespace tessaline::filesystem
