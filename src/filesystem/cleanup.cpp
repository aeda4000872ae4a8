// Removal of staging files that a crash left behind.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "filesystem/file.hpp"
#include "filesystem/localfs.hpp"
#include "filesystem/sandbox.hpp"

namespace tessaline::filesystem {
namespace {

// Walks the folder open as `dirFd` (which it takes over) and everything
// below it; entries are examined and removed through their folder's handle,
// so a link swapped in during the walk is never followed.
int cleanFolder(int dirFd, bool removeAll, base::TimePoint cutoff) {
    DIR* dir = ::fdopendir(dirFd);
    if (dir == nullptr) {
        ::close(dirFd);
        return 0;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    int removed = 0;
    while (const struct dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            const int child = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) removed += cleanFolder(child, removeAll, cutoff);
            continue;
        }
        if (!S_ISREG(st.st_mode) || !isServerTempName(name)) continue;
        if (!removeAll && fileInfoFromStat(std::string(name), st).ModTime >= cutoff) continue;
        if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) ++removed;
    }
    return removed;
}

}  // namespace

int CleanStaleUploads(const std::string& folder, base::Duration maxAge) {
    if (folder.empty()) return 0;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    return cleanFolder(fd, maxAge <= base::Duration::zero(), base::now() - maxAge);
}

}  // namespace tessaline::filesystem
