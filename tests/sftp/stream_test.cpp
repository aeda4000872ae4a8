// Serving over a socket pair, as the pipe transport does for local clients.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "channel.hpp"
#include "folder_handler.hpp"
#include "sftp/stream.hpp"

namespace tessaline::sftp {
namespace {

// Notes when the input ends and when the open file is closed.
class NotingHandler : public testing::FolderHandler {
public:
    using FolderHandler::FolderHandler;
    base::Result<std::shared_ptr<WriterAt>> Filewrite(const Request& r) override {
        auto w = FolderHandler::Filewrite(r);
        if (!w) return w;
        return std::make_shared<Noting>(*w, this);
    }
    void InputEnded() override { note("input ended"); }
    std::vector<std::string> events() {
        std::lock_guard lock(mu_);
        return events_;
    }

private:
    struct Noting final : WriterAt {
        Noting(std::shared_ptr<WriterAt> w, NotingHandler* o) : inner(std::move(w)), owner(o) {}
        base::WriteOutcome WriteAt(std::string_view d, int64_t off) override { return inner->WriteAt(d, off); }
        base::Error Close() override {
            owner->note("close");
            return inner->Close();
        }
        std::shared_ptr<WriterAt> inner;
        NotingHandler* owner;
    };
    void note(std::string e) {
        std::lock_guard lock(mu_);
        events_.push_back(std::move(e));
    }
    std::mutex mu_;
    std::vector<std::string> events_;
};

std::string openWrite(uint32_t id, std::string_view path) {
    auto w = testing::request(kFxpOpen, id);
    w.str(path);
    w.u32(kOpenWrite | kOpenCreate | kOpenTruncate);
    w.u32(0);
    return std::move(w).finish();
}

// Reads one reply packet from a blocking socket.
std::string readPacket(int fd) {
    std::string out(4, '\0');
    size_t got = 0;
    auto readFully = [&](size_t until) {
        while (got < until) {
            ssize_t n = ::read(fd, out.data() + got, until - got);
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return true;
    };
    if (!readFully(4)) return {};
    uint32_t len = WireReader(out).u32();
    out.resize(4 + len);
    return readFully(out.size()) ? out : std::string();
}

TEST(SftpStream, AClientThatGoesAwayEndsTheSessionBeforeItsFileIsClosed) {
    struct Case {
        const char* name;
        std::string tail;  // sent after the writes, before the client's end closes
        std::string err;
    };
    const Case cases[] = {
        {"closed", "", ""},
        {"mid-packet", std::string("\x00\x00\x01\x00\x06", 5), ""},
        {"oversized", std::string("\x00\x10\x00\x00\x06", 5), "sftp: packet of 1048576 bytes exceeds the limit of 263168 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        base::CapturedLog log;
        auto root = std::filesystem::temp_directory_path() / ("sftp-stream-" + std::to_string(::getpid()));
        std::filesystem::create_directories(root);
        auto handler = std::make_shared<NotingHandler>(root);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        base::Error served;
        std::thread server([&] { served = ServeStream(fds[0], fds[0], handler, std::make_shared<WorkerPool>(2)); });

        std::string hello = testing::initPacket() + openWrite(1, "part.bin");
        ASSERT_EQ(::write(fds[1], hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
        EXPECT_EQ(readPacket(fds[1])[4], static_cast<char>(kFxpVersion));
        std::string reply = readPacket(fds[1]);
        ASSERT_EQ(reply[4], static_cast<char>(kFxpHandle));
        WireReader r(std::string_view(reply).substr(9));
        std::string handle(r.str());
        auto w = testing::request(kFxpWrite, 2);
        w.str(handle);
        w.u64(0);
        w.str("partial");
        std::string rest = std::move(w).finish() + c.tail;
        ASSERT_EQ(::write(fds[1], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
        ::shutdown(fds[1], SHUT_WR);
        server.join();
        ::close(fds[0]);
        ::close(fds[1]);

        EXPECT_EQ(served.message(), c.err);
        EXPECT_EQ(handler->events(), (std::vector<std::string>{"input ended", "close"}));
        std::filesystem::remove_all(root);
    }
}

}  // namespace
}  // namespace tessaline::sftp
