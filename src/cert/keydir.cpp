#include "cert/keydir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/fileio.hpp"
#include "base/format.hpp"
#include "platform/folders.hpp"

namespace tessaline::cert {

namespace {

// Older versions kept the keys in a lower-case "tessaline" folder. Moving it
// keeps clients seeing the same certificate and host keys; when the move
// fails, fresh keys are generated in the new folder instead.
void moveLowerCaseFolder(const std::filesystem::path& configDir) {
    const std::string oldDir = (configDir / "tessaline").string();
    const std::string newDir = (configDir / "Tessaline").string();
    struct stat st {};
    if (::stat(oldDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if (::stat(newDir.c_str(), &st) == 0 || errno != ENOENT) return;
    (void)std::rename(oldDir.c_str(), newDir.c_str());
}

}  // namespace

base::Result<std::string> KeyDir() {
    std::string dir;
    const char* configured = std::getenv("TESSALINE_KEY_DIR");
    if (configured != nullptr && configured[0] != '\0') {
        dir = configured;
    } else {
        const std::string configDir = platform::UserConfigDir();
        if (configDir.empty()) return base::fail(base::Error("no per-user config directory; set TESSALINE_KEY_DIR"));
        moveLowerCaseFolder(configDir);
        dir = (std::filesystem::path(configDir) / "Tessaline").string();
    }
    if (base::Error err = base::makeDirs(dir, 0700)) return base::fail(base::errorf("create key directory: %w", err));
    return dir;
}

}  // namespace tessaline::cert
