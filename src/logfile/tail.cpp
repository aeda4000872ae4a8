#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fileio.hpp"
#include "base/syserr.hpp"
#include "logfile/writer.hpp"

namespace tessaline::logfile {
namespace {

constexpr size_t kMaxReadLine = 1 << 20;

// The complete lines among the last `budget` bytes of a file.
std::vector<std::string> lastLines(const std::string& path, int64_t budget) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return {};
    }
    const int64_t start = std::max<int64_t>(0, st.st_size - budget);
    std::string text(static_cast<size_t>(std::min<int64_t>(budget, st.st_size)), '\0');
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(start + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    text.resize(done);

    size_t from = 0;
    if (start != 0) {
        // The window starts inside a line: drop that partial line.
        const size_t lf = text.find('\n');
        if (lf == std::string::npos) return {};
        from = lf + 1;
    }
    std::string clean;
    clean.reserve(text.size() - from);
    for (size_t i = from; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        clean.push_back(text[i]);
    }
    while (!clean.empty() && clean.back() == '\n') clean.pop_back();
    std::vector<std::string> lines;
    if (clean.empty()) return lines;
    size_t pos = 0;
    for (;;) {
        const size_t lf = clean.find('\n', pos);
        if (lf == std::string::npos) {
            lines.push_back(clean.substr(pos));
            return lines;
        }
        lines.push_back(clean.substr(pos, lf - pos));
        pos = lf + 1;
    }
}

}  // namespace

std::vector<std::string> Writer::Tail(int maxLines, int64_t maxBytes) const {
    const std::vector<std::string> files = Files();
    std::vector<std::string> taken;
    int64_t bytes = 0;
    for (auto it = files.rbegin(); it != files.rend() && static_cast<int64_t>(taken.size()) < maxLines &&
                                   bytes < maxBytes;
         ++it) {
        std::vector<std::string> lines = lastLines(*it, maxBytes - bytes);
        for (auto line = lines.rbegin(); line != lines.rend() && static_cast<int64_t>(taken.size()) < maxLines;
             ++line) {
            bytes += static_cast<int64_t>(line->size()) + 1;
            taken.push_back(std::move(*line));
        }
    }
    std::reverse(taken.begin(), taken.end());
    return taken;
}

base::Error ReadLines(const std::vector<std::string>& paths, const std::function<base::Error(std::string_view)>& fn) {
    for (const std::string& path : paths) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) continue;
            return base::sysError("open " + path, errno);
        }
        base::LineReader reader(fd, kMaxReadLine, path);
        std::string_view line;
        while (reader.next(line)) {
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (base::Error err = fn(line)) {
                ::close(fd);
                return err;
            }
        }
        ::close(fd);
        if (reader.error()) return reader.error();
    }
    return {};
}

}  // namespace tessaline::logfile
