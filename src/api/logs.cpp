#include "api/logs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "api/query.hpp"
#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/syserr.hpp"

namespace tessaline::api {

namespace {

constexpr int kDefaultLines = 200;
constexpr int kMaxLines = 5000;

// Reads up to `count` bytes from `offset` on; fewer when the file ends first.
base::Result<std::string> readAt(int fd, int64_t offset, size_t count, const std::string& name) {
    std::string data(count, '\0');
    size_t got = 0;
    while (got < count) {
        const ssize_t n = ::pread(fd, data.data() + got, count - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::fail(base::sysError("read " + name, errno));
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    data.resize(got);
    return data;
}

std::string withoutCarriageReturns(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out.push_back(text[i]);
    }
    return out;
}

// The command log file configured for `service`, or nothing for an unknown
// service.
std::string config::Config::* logFileOf(std::string_view service) {
    if (service == "ftp") return &config::Config::LogAutoSaveFTP;
    if (service == "ftps") return &config::Config::LogAutoSaveFTPS;
    if (service == "sftp") return &config::Config::LogAutoSaveSFTP;
    return nullptr;
}

}  // namespace

base::Result<std::string> tailFile(const std::string& path, int lines) {
    const std::string cleaned = std::filesystem::path(path).lexically_normal().string();
    base::Fd fd(::open(cleaned.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) return base::fail(base::sysError("open " + cleaned, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return base::fail(base::sysError("stat " + cleaned, errno));
    if (!S_ISREG(st.st_mode)) return base::fail(base::Error("not a regular file"));

    const bool cutAtStart = st.st_size > kTailWindowBytes;
    auto data = readAt(fd.get(), cutAtStart ? st.st_size - kTailWindowBytes : 0, kTailWindowBytes, cleaned);
    if (!data) return base::fail(data.error());
    std::string_view window = *data;
    if (cutAtStart) {
        // Without a line feed, all that was read belongs to the cut line.
        const size_t firstEnd = window.find('\n');
        window.remove_prefix(firstEnd == std::string_view::npos ? window.size() : firstEnd + 1);
    }
    std::string text = withoutCarriageReturns(window);
    while (!text.empty() && text.back() == '\n') text.pop_back();

    // The last `lines` lines begin after the `lines`-th line feed from the end.
    if (lines <= 0) return std::string();
    size_t start = 0;
    size_t searchEnd = text.size();
    for (int found = 0; searchEnd > 0;) {
        const size_t lineFeed = text.rfind('\n', searchEnd - 1);
        if (lineFeed == std::string::npos) break;
        if (++found == lines) {
            start = lineFeed + 1;
            break;
        }
        searchEnd = lineFeed;
    }
    return text.substr(start);
}

Handler logsHandler(std::shared_ptr<config::Config> cfg) {
    return [cfg = std::move(cfg)](Request& request, Reply& reply) {
        if (request.message.method() != http::verb::get) {
            httpError(reply, http::status::method_not_allowed, "method not allowed");
            return;
        }
        const auto field = logFileOf(queryValue(request, "service").value_or(""));
        if (field == nullptr) {
            httpError(reply, http::status::bad_request, "service must be ftp|ftps|sftp");
            return;
        }
        const int lines = boundedCount(queryValue(request, "lines"), kDefaultLines, kMaxLines);
        std::string path;
        {
            const auto lock = cfg->ReadLock();
            path = (*cfg).*field;
        }
        if (path.empty()) {
            httpError(reply, http::status::bad_request, "log file not configured");
            return;
        }
        auto tail = tailFile(path, lines);
        if (!tail) {
            base::logError("tail %s: %v", path, tail.error());
            httpError(reply, http::status::internal_server_error, "cannot read log file");
            return;
        }
        auto& m = reply.message;
        m.result(http::status::ok);
        m.set(http::field::content_type, "text/plain; charset=utf-8");
        m.body() = std::move(*tail);
        m.prepare_payload();
    };
}

}  // namespace tessaline::api
