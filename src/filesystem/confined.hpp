// Access confined to a home folder: a directory handle on the home and every
// name resolved by the kernel beneath it (openat2 with RESOLVE_BENEATH), so
// absolute links, links that climb out and ".." above the home all fail with
// "path escapes from parent". Names are the cleaned relative paths that
// resolvePath produces ("." or "a/b/c").
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace tessaline::filesystem {

// The kind of failure of a call that was not to wait for the disk and
// would have had to.
inline constexpr base::ErrorKind kWouldWait{"would wait"};

// Permission bits of the folders created for clients (and of a recreated home).
inline constexpr mode_t kFolderMode = 0750;

using base::Fd;

// The error a confined lookup reports when a name would leave the home.
base::Error errEscapes();

// The folder part and the last component of a cleaned relative path other
// than ".": "a/b/c" gives "a/b" and "c", "c" gives "." and "c".
std::pair<std::string_view, std::string_view> splitParent(std::string_view rel);

// The name an entry reports: the last component of `rel`, or for "." the
// last component of the home's own path.
std::string entryName(const std::string& root, std::string_view rel);

// The home folder, opened afresh for one operation.
class HomeDir {
public:
    // Opens `root`; a missing home is created with its parents (0750) first.
    // A home that has been replaced by a symbolic link is refused.
    static base::Result<HomeDir> open(const std::string& root);
    // Opens `root` without waiting for the disk: it and every name looked up
    // beneath it must be in the kernel's lookup cache, or the lookup fails
    // with kWouldWait (so do creating lookups, and a missing home).
    static base::Result<HomeDir> openCached(const std::string& root);

    int fd() const { return fd_.get(); }

    // openat2 beneath the home; links that stay inside are followed.
    base::Result<Fd> openBeneath(std::string_view rel, int flags, mode_t mode = 0) const;
    // The folder that holds `rel` (not "."), as an O_PATH handle.
    base::Result<Fd> openParent(std::string_view rel) const;
    // openBeneath, after creating the missing folders above `rel` when the
    // flags ask for creation.
    base::Result<Fd> openFile(std::string_view rel, int flags, mode_t mode) const;
    // Creates every missing folder of `relDir` (0750); existing ones are kept.
    base::Error mkdirAll(std::string_view relDir) const;
    // Removes the entry `rel` without following a final link: a folder with
    // rmdir (it must be empty), anything else with unlink.
    base::Error remove(std::string_view rel) const;

private:
    HomeDir(Fd fd, bool cachedOnly) : fd_(std::move(fd)), cachedOnly_(cachedOnly) {}
    Fd fd_;
    bool cachedOnly_;
};

}  // namespace tessaline::filesystem
