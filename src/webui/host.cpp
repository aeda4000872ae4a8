/*
 * Gives the desktop service a host without a desktop: events go to the hub, dialogs and web
 * addresses are refused, and a file to save gets a path in a private folder. SaveFile reserves
 * that path and leaves its identifier in the calling thread's CallScope, where the code that
 * opened the scope can read it. Take later trades the identifier for the file, and Remove deletes
 * it.
 */
#include "webui/host.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/random.hpp"
#include "base/syserr.hpp"

namespace tessaline::webui {

namespace {

// The innermost scope of this thread, null outside any. Being per thread, it keeps simultaneous
// calls from mixing up their downloads, but an operation that saves from another thread finds null
// there and is refused.
thread_local CallScope* currentCall = nullptr;

// A name that is safe as a file name and inside a quoted header parameter.
std::string safeFileName(std::string_view name) {
    std::string out;
    for (const char c : name) {
        const bool plain = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
        out += plain ? c : '_';
    }
    // The prefix avoids empty, hidden and special names: "" becomes "download" and ".." becomes
    // "download..". A name such as "a/b c.txt" has already become "a_b_c.txt", so no separator can
    // lead out of the folder.
    return out.empty() || out.starts_with('.') ? "download" + out : out;
}

const base::Error& noDialogs() {
    static const base::Error err("browser mode has no file dialogs: choose in the page");
    return err;
}

}  // namespace

base::Result<std::shared_ptr<Downloads>> Downloads::Create() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::filesystem::path base = runtime != nullptr && runtime[0] == '/' ? std::filesystem::path(runtime)
                                                                          : std::filesystem::temp_directory_path();
    std::string pattern = (base / "tessaline-downloads-XXXXXX").string();
    // mkdtemp replaces the X's in place, so from here `pattern` holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr) return base::fail(base::sysError("mkdtemp " + pattern, errno));
    return std::shared_ptr<Downloads>(new Downloads(pattern));
}

Downloads::~Downloads() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

base::Result<std::pair<std::string, Downloads::File>> Downloads::Reserve(std::string_view fileName) {
    std::string id = base::hexEncode(base::randomBytes(16));
    const std::string folder = dir_ + "/" + id;
    // A folder for each file lets two downloads share a name and lets Remove delete the parent as
    // a whole. If this fails, nothing has been registered yet.
    if (::mkdir(folder.c_str(), 0700) != 0) return base::fail(base::sysError("mkdir " + folder, errno));
    const std::string name = safeFileName(fileName);
    File file{folder + "/" + name, name};
    std::lock_guard lock(mu_);
    files_[id] = file;
    return std::pair{std::move(id), std::move(file)};
}

// Deletes the whole parent folder, so `file` must come from Reserve; with another path, everything
// beside that file would go too.
void Downloads::Remove(const File& file) {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(file.path).parent_path(), ignored);
}

std::optional<Downloads::File> Downloads::Take(std::string_view id) {
    std::lock_guard lock(mu_);
    const auto found = files_.find(id);
    if (found == files_.end()) return std::nullopt;
    // Lookup and erase share one lock, so of two simultaneous requests for an identifier only one
    // gets the file. The file itself stays on disk until Remove.
    File file = std::move(found->second);
    files_.erase(found);
    return file;
}

// Scopes nest as a stack through outer_, so they must end in reverse order, on the thread that
// created them.
CallScope::CallScope() : outer_(currentCall) { currentCall = this; }
CallScope::~CallScope() { currentCall = outer_; }

void BrowserHost::Emit(std::string_view event, const base::OrderedJson& value) { events_->Publish(event, value); }

base::Error BrowserHost::OpenURL(std::string_view) {
    return base::Error("browser mode opens web addresses in the page");
}

base::Result<std::string> BrowserHost::PickFile(std::string_view, std::string_view, std::string_view) {
    return base::fail(noDialogs());
}

base::Result<std::string> BrowserHost::PickFolder(std::string_view) { return base::fail(noDialogs()); }

base::Result<std::string> BrowserHost::SaveFile(std::string_view, std::string_view fileName) {
    if (currentCall == nullptr) return base::fail(base::Error("saving a file needs a page to download it"));
    auto reserved = downloads_->Reserve(fileName);
    if (!reserved) return base::fail(reserved.error());
    currentCall->download_ = std::move(reserved->first);
    return reserved->second.path;
}

}  // namespace tessaline::webui
