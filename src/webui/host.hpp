// The desktop service's host in browser mode. The page runs in an ordinary
// browser tab, so the host has no dialogs of its own: the page chooses
// folders and files with its own picker (the ListFolder operation), a file
// to save becomes a download, and the page opens web addresses in a new tab.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/service.hpp"
#include "base/error.hpp"
#include "webui/events.hpp"

namespace tessaline::webui {

// Files that operations wrote for the page to download, kept in a private
// folder (0700) that is removed with this object. Each file is fetched
// once, by its random identifier.
class Downloads {
public:
    // Creates the folder under $XDG_RUNTIME_DIR, else the temporary folder.
    static base::Result<std::shared_ptr<Downloads>> Create();
    ~Downloads();
    Downloads(const Downloads&) = delete;
    Downloads& operator=(const Downloads&) = delete;

    struct File {
        std::string path;  // where the operation writes it: a folder of its own, then `name`
        std::string name;  // the name the browser saves it under (letters, digits, ".", "-", "_")
    };
    // A new file to be written, named after `fileName`; its identifier goes
    // to the page.
    base::Result<std::pair<std::string, File>> Reserve(std::string_view fileName);
    // Hands the file over once: the caller reads it and then calls Remove.
    std::optional<File> Take(std::string_view id);
    // Deletes a file handed over by Take, with its folder.
    static void Remove(const File& file);

private:
    explicit Downloads(std::string dir) : dir_(std::move(dir)) {}
    const std::string dir_;
    std::mutex mu_;
    std::map<std::string, File, std::less<>> files_;
};

// Marks the operation call running on this thread, so that a file the
// operation asks to save becomes a download of this call. Only within such
// a scope does SaveFile succeed.
class CallScope {
public:
    CallScope();
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
    // The identifier of the download the call created, if any.
    const std::optional<std::string>& download() const { return download_; }

private:
    friend class BrowserHost;
    std::optional<std::string> download_;
    CallScope* outer_;
};

class BrowserHost final : public app::Host {
public:
    BrowserHost(std::shared_ptr<EventHub> events, std::shared_ptr<Downloads> downloads)
        : events_(std::move(events)), downloads_(std::move(downloads)) {}

    void Emit(std::string_view event, const base::OrderedJson& value) override;
    // Refused: the page opens addresses itself, in a new tab.
    base::Error OpenURL(std::string_view url) override;
    // Refused: the page offers its own picker.
    base::Result<std::string> PickFile(std::string_view title, std::string_view filterName,
                                       std::string_view filterPattern) override;
    base::Result<std::string> PickFolder(std::string_view title) override;
    // A path in the download folder; the page then downloads the file under
    // `fileName`. Fails outside a CallScope.
    base::Result<std::string> SaveFile(std::string_view title, std::string_view fileName) override;

private:
    const std::shared_ptr<EventHub> events_;
    const std::shared_ptr<Downloads> downloads_;
};

}  // namespace tessaline::webui
