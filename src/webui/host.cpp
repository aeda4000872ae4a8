#include "webui/host.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/random.hpp"
#include "base/syserr.hpp"

namespace tessaline::webui {

namespace {

thread_local CallScope* currentCall = nullptr;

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
    if (::mkdtemp(pattern.data()) == nullptr) return base::fail(base::sysError("mkdtemp " + pattern, errno));
    return std::shared_ptr<Downloads>(new Downloads(pattern));
}

Downloads::~Downloads() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::pair<std::string, Downloads::File> Downloads::Reserve(std::string_view fileName) {
    std::string id = base::hexEncode(base::randomBytes(16));
    File file{dir_ + "/" + id, std::string(fileName)};
    std::lock_guard lock(mu_);
    files_[id] = file;
    return {std::move(id), std::move(file)};
}

std::optional<Downloads::File> Downloads::Take(std::string_view id) {
    std::lock_guard lock(mu_);
    const auto found = files_.find(id);
    if (found == files_.end()) return std::nullopt;
    File file = std::move(found->second);
    files_.erase(found);
    return file;
}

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
    auto [id, file] = downloads_->Reserve(fileName);
    currentCall->download_ = std::move(id);
    return file.path;
}

}  // namespace tessaline::webui
