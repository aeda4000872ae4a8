#include "filesystem/localfs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "api/activity.hpp"
#include "api/stats.hpp"
#include "base/log.hpp"
#include "base/syserr.hpp"
#include "events/event.hpp"
#include "events/stream.hpp"
#include "filesystem/confined.hpp"
#include "filesystem/sandbox.hpp"

namespace tessaline::filesystem {
namespace {

std::string joinRoot(const std::string& root, std::string_view rel) {
    if (rel == ".") return root;
    std::string out = root;
    if (out.empty() || out.back() != '/') out += '/';
    out += rel;
    return out;
}

struct timespec toTimespec(base::TimePoint t) {
    const auto ns = t.time_since_epoch().count();
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    if (ts.tv_nsec < 0) {
        ts.tv_nsec += 1'000'000'000;
        ts.tv_sec -= 1;
    }
    return ts;
}

}  // namespace

LocalFS::LocalFS(std::string root_, std::string user_, auth::PermSet perms_, int64_t maxBytes_, std::string protocol_)
    : root(std::move(root_)),
      user(std::move(user_)),
      perms(perms_),
      maxBytes(maxBytes_),
      protocol(std::move(protocol_)) {}

LocalFS NewLocalFSWithProtocol(std::string home, std::string user, auth::PermSet perms, int64_t maxBytes,
                               std::string protocol) {
    return LocalFS(std::move(home), std::move(user), perms, maxBytes, std::move(protocol));
}

void LocalFS::SetClient(std::string ip_, std::string session_) {
    ip = std::move(ip_);
    session = std::move(session_);
}

base::Error errPermissionDenied(std::string_view right) {
    return base::Error("permission denied: " + std::string(right), base::kPermission);
}

base::Error LocalFS::Ensure(std::string_view operation) const {
    struct Right {
        std::string_view name;
        bool granted;
    };
    const Right rights[] = {
        {"read", perms.Read},
        {"write", perms.Write},
        {"delete", perms.Delete},
        {"list", perms.List},
    };
    for (const auto& right : rights)
        if (operation == right.name) return right.granted ? base::Error() : errPermissionDenied(right.name);
    return errPermissionDenied("unknown operation");
}

base::Result<FilePtr> LocalFS::OpenFile(std::string_view path, int flags, mode_t mode) const {
    return openFile(path, flags, mode, false);
}

base::Result<FilePtr> LocalFS::openFile(std::string_view path, int flags, mode_t mode, bool cachedOnly) const {
    auto rel = resolvePath(path);
    if (!rel) return base::fail(rel.error());
    auto home = cachedOnly ? HomeDir::openCached(root) : HomeDir::open(root);
    if (!home) return base::fail(home.error());
    auto fd = home->openFile(*rel, flags, mode);
    if (!fd) return base::fail(fd.error());
    return std::make_shared<filesystem::File>(fd->release(), entryName(root, *rel));
}

StatResult LocalFS::Stat(std::string_view path) const {
    if (!perms.Read && !perms.List) return {base::fail(errPermissionDenied("list")), ""};
    auto rel = resolvePath(path);
    if (!rel) return {base::fail(rel.error()), ""};
    auto info = [&]() -> base::Result<FileInfo> {
        auto home = HomeDir::open(root);
        if (!home) return base::fail(home.error());
        auto fd = home->openBeneath(*rel, O_PATH);
        if (!fd) return base::fail(fd.error());
        struct stat st {};
        if (::fstat(fd->get(), &st) != 0) return base::fail(base::errnoError(errno));
        return fileInfoFromStat(entryName(root, *rel), st);
    };
    return {info(), joinRoot(root, *rel)};
}

base::Result<std::vector<FileInfo>> LocalFS::List(std::string_view path) const {
    if (auto err = Ensure("list")) return base::fail(err);
    base::logInfo("user %q LIST %q", user, path);
    auto rel = resolvePath(path);
    if (!rel) return base::fail(rel.error());
    auto home = HomeDir::open(root);
    if (!home) return base::fail(home.error());
    auto fd = home->openBeneath(*rel, O_RDONLY | O_DIRECTORY);
    if (!fd) return base::fail(fd.error());
    DIR* dir = ::fdopendir(fd->get());
    if (dir == nullptr) return base::fail(base::errnoError(errno));
    fd->release();
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);

    std::vector<FileInfo> entries;
    for (;;) {
        errno = 0;
        const struct dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) return base::fail(base::errnoError(errno));
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || isReservedTempName(name)) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // removed while we were listing
            return base::fail(base::errnoError(errno));
        }
        entries.push_back(fileInfoFromStat(std::string(name), st));
    }
    return entries;
}

base::Error LocalFS::Mkdir(std::string_view path) const {
    base::Error err = makeFolder(path);
    if (err) RecordFailure("mkdir", path, err);
    return err;
}

base::Error LocalFS::makeFolder(std::string_view path) const {
    if (auto err = Ensure("write")) return err;
    auto rel = resolvePath(path);
    if (!rel) return rel.error();
    auto home = HomeDir::open(root);
    if (!home) return home.error();
    if (*rel == ".") return base::errnoError(EEXIST);
    const auto [dir, name] = splitParent(*rel);
    if (auto err = home->mkdirAll(dir)) return err;
    auto parent = home->openParent(*rel);
    if (!parent) return parent.error();
    // Fails with "file already exists" for anything at that name, a dangling
    // link included, and for the loser of two concurrent calls.
    if (::mkdirat(parent->get(), std::string(name).c_str(), kFolderMode) != 0) return base::errnoError(errno);
    base::logInfo("user %q created folder %q", user, path);
    publish(events::kMkdir, path, "", 0);
    return {};
}

base::Error LocalFS::Rename(std::string_view from, std::string_view to) const {
    base::Error err = moveEntry(from, to);
    if (err) RecordFailure("rename", from, err);
    return err;
}

base::Error LocalFS::moveEntry(std::string_view from, std::string_view to) const {
    if (auto err = Ensure("write")) return err;
    auto source = resolvePath(from);
    if (!source) return source.error();
    auto target = resolvePath(to);
    if (!target) return target.error();
    if (*source == "." || *target == ".") return base::Error("cannot rename the home directory");
    auto home = HomeDir::open(root);
    if (!home) return home.error();
    auto sourceParent = home->openParent(*source);
    if (!sourceParent) return sourceParent.error();
    auto targetParent = home->openParent(*target);
    if (!targetParent) return targetParent.error();
    const std::string sourceName(splitParent(*source).second);
    const std::string targetName(splitParent(*target).second);

    // Replacing another entry destroys it, which takes the delete right;
    // renaming a file onto itself (another name of the same inode) does not.
    struct stat existing {};
    if (*source != *target && !perms.Delete &&
        ::fstatat(targetParent->get(), targetName.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        struct stat moving {};
        const bool same = ::fstatat(sourceParent->get(), sourceName.c_str(), &moving, AT_SYMLINK_NOFOLLOW) == 0 &&
                          moving.st_dev == existing.st_dev && moving.st_ino == existing.st_ino;
        if (!same) return errPermissionDenied("delete");
    }
    if (::renameat(sourceParent->get(), sourceName.c_str(), targetParent->get(), targetName.c_str()) != 0)
        return base::errnoError(errno);
    base::logInfo("user %q renamed %q to %q", user, from, to);
    publish(events::kRename, from, to, 0);
    return {};
}

base::Error LocalFS::Truncate(std::string_view path, int64_t size) const {
    base::Error err = resize(path, size);
    if (err) RecordFailure("truncate", path, err);
    return err;
}

base::Error LocalFS::resize(std::string_view path, int64_t size) const {
    if (auto err = Ensure("write")) return err;
    if (size < 0) return base::Error("negative size");
    if (maxBytes > 0 && size > maxBytes) return base::Error("upload exceeds max size limit");
    auto rel = resolvePath(path);
    if (!rel) return rel.error();
    auto home = HomeDir::open(root);
    if (!home) return home.error();
    auto fd = home->openBeneath(*rel, O_WRONLY);
    if (!fd) return fd.error();
    struct stat st {};
    const bool knowOld = ::fstat(fd->get(), &st) == 0;
    if (knowOld && size < st.st_size) {
        if (auto err = Ensure("delete")) return err;
    }
    if (::ftruncate(fd->get(), size) != 0) return base::errnoError(errno);
    if (knowOld && size == st.st_size) return {};
    base::logInfo("user %q resized %q to %d bytes", user, path, size);
    api::ActivityRecord record;
    record.Type = events::kTruncate;
    record.User = user;
    record.Path = path;
    record.Size = size;
    record.Protocol = protocol;
    record.IP = ip;
    record.Session = session;
    record.Status = api::kStatusSuccess;
    record.Timestamp = base::now();
    api::RecordActivity(std::move(record));
    return {};
}

base::Error LocalFS::Chtimes(std::string_view path, base::TimePoint accessTime, base::TimePoint modTime) const {
    if (auto err = Ensure("write")) return err;
    auto rel = resolvePath(path);
    if (!rel) return rel.error();
    auto home = HomeDir::open(root);
    if (!home) return home.error();
    auto fd = home->openBeneath(*rel, O_PATH);
    if (!fd) return fd.error();
    const struct timespec times[2] = {toTimespec(accessTime), toTimespec(modTime)};
    if (::utimensat(fd->get(), "", times, AT_EMPTY_PATH) != 0) return base::errnoError(errno);
    return {};
}

base::Error LocalFS::RemoveFile(std::string_view path) const {
    base::Error err = removeEntry(path, false);
    if (err) RecordFailure("delete", path, err);
    return err;
}

base::Error LocalFS::RemoveDir(std::string_view path) const {
    base::Error err = removeEntry(path, true);
    if (err) RecordFailure("delete", path, err);
    return err;
}

base::Error LocalFS::removeEntry(std::string_view path, bool wantDir) const {
    if (auto err = Ensure("delete")) return err;
    auto rel = resolvePath(path);
    if (!rel) return rel.error();
    if (*rel == ".") return base::Error("cannot delete the home directory");
    auto home = HomeDir::open(root);
    if (!home) return home.error();
    auto parent = home->openParent(*rel);
    if (!parent) return parent.error();
    const std::string name(splitParent(*rel).second);
    struct stat st {};
    if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return base::errnoError(errno);
    if (wantDir && !S_ISDIR(st.st_mode)) return base::Error("not a directory");
    if (!wantDir && S_ISDIR(st.st_mode)) return base::Error("is a directory");
    // A link is removed itself, never what it points to.
    if (::unlinkat(parent->get(), name.c_str(), wantDir ? AT_REMOVEDIR : 0) != 0) return base::errnoError(errno);
    base::logInfo("user %q deleted %q", user, path);
    publish(events::kDelete, path, "", 0);
    return {};
}

base::Error LocalFS::RemoveUpload(std::string_view path) const {
    auto rel = resolvePath(path);
    if (!rel) return rel.error();
    if (*rel == ".") return base::Error("cannot delete the home directory");
    auto home = HomeDir::open(root);
    if (!home) return home.error();
    return home->remove(*rel);
}

void LocalFS::removeQuietly(const std::string& resolved) const {
    auto home = HomeDir::open(root);
    if (!home) return;
    base::Error err = home->remove(resolved);
    if (err && !err.is(base::kNotExist)) base::logWarn("user %q could not remove %q: %v", user, resolved, err);
}

void LocalFS::Publish(std::string_view type, std::string_view path, int64_t size) const {
    publish(type, path, "", size);
}

void LocalFS::publish(std::string_view type, std::string_view path, std::string_view dest, int64_t size) const {
    events::Event event;
    event.Type = type;
    event.User = user;
    event.Path = path;
    event.Dest = dest;
    event.Size = size;
    event.Protocol = protocol;
    event.Timestamp = base::now();
    const base::TimePoint at = event.Timestamp;
    events::Publish(std::move(event));
    api::RecordEvent(type, user, path, dest, size, protocol, at, ip, session);
}

void LocalFS::RecordFailure(std::string_view operation, std::string_view path, const base::Error& err) const {
    api::RecordFailureFrom(operation, user, path, protocol, ip, session, err);
}

}  // namespace tessaline::filesystem
