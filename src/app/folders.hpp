// The folders and files of this computer as the in-page picker shows them,
// for hosts without file dialogs of their own (browser mode). Any host may
// serve it: it only reads the file system, as the signed-in user.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace tessaline::app {

struct FolderEntry {
    std::string Name;
    bool Folder = false;
};
void to_json(base::OrderedJson& j, const FolderEntry& e);

struct FolderListing {
    std::string Path;    // absolute, without "." or ".." parts
    std::string Parent;  // empty at the root
    std::vector<FolderEntry> Entries;  // folders first, then files, each by name
    bool Truncated = false;  // more than kMaxFolderEntries were found
};
void to_json(base::OrderedJson& j, const FolderListing& l);

inline constexpr size_t kMaxFolderEntries = 5000;

// Lists the folder `path` (absolute; empty means the user's home folder):
// its sub-folders and, with `files`, its other entries. Entries that cannot
// be examined are left out; a link counts as what it points to. Fails with
// "folder %q does not exist", "%q is not a folder", "a folder must be given
// as a full path" or "cannot read folder %q: %w".
base::Result<FolderListing> listFolder(const std::string& path, bool files);

}  // namespace tessaline::app
