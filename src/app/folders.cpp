#include "app/folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "base/format.hpp"
#include "base/syserr.hpp"
#include "platform/folders.hpp"

namespace tessaline::app {

void to_json(base::OrderedJson& j, const FolderEntry& e) {
    j = base::OrderedJson{{"name", e.Name}, {"folder", e.Folder}};
}

void to_json(base::OrderedJson& j, const FolderListing& l) {
    j = base::OrderedJson{{"path", l.Path}, {"parent", l.Parent}, {"entries", l.Entries}, {"truncated", l.Truncated}};
}

namespace {

std::string homeFolder() {
    const std::string home = platform::UserHomeDir();
    return home.starts_with('/') ? home : "/";
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

base::Result<FolderListing> listFolder(const std::string& path, bool files) {
    const std::string given = path.empty() ? homeFolder() : path;
    if (given.front() != '/') return base::fail(base::Error("a folder must be given as a full path"));
    FolderListing listing;
    listing.Path = std::filesystem::path(given).lexically_normal().string();
    if (listing.Path.size() > 1 && listing.Path.back() == '/') listing.Path.pop_back();
    if (listing.Path != "/") listing.Parent = std::filesystem::path(listing.Path).parent_path().string();

    const int fd = ::open(listing.Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT) return base::fail(base::errorf("folder %q does not exist", listing.Path));
        if (err == ENOTDIR) return base::fail(base::errorf("%q is not a folder", listing.Path));
        return base::fail(base::errorf("cannot read folder %q: %w", listing.Path, base::errnoError(err)));
    }
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
        const int err = errno;
        ::close(fd);
        return base::fail(base::errorf("cannot read folder %q: %w", listing.Path, base::errnoError(err)));
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        if (::fstatat(fd, entry->d_name, &info, 0) != 0) continue;
        const bool folder = S_ISDIR(info.st_mode);
        if (!folder && !files) continue;
        if (listing.Entries.size() == kMaxFolderEntries) {
            listing.Truncated = true;
            break;
        }
        listing.Entries.push_back({std::string(name), folder});
    }
    std::ranges::sort(listing.Entries, [](const FolderEntry& a, const FolderEntry& b) {
        if (a.Folder != b.Folder) return a.Folder;
        return a.Name < b.Name;
    });
    return listing;
}

}  // namespace tessaline::app
