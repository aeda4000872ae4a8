// Requests served side by side: which ones may run together, which wait,
// and the bound on requests in flight.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "channel.hpp"
#include "sftp/protocol.hpp"

namespace tessaline::sftp {
namespace {

using testing::Channel;
using testing::kHangGuard;
using testing::Reply;
using testing::request;

// Files whose reads and writes can be held until the test lets them go.
// Every file is 1 MiB of 'x'; writes are only recorded.
class GatedHandler : public RequestHandler {
public:
    struct Write {
        std::string path;
        int64_t offset;
    };

    // Reads wait until this many reads are inside ReadAt at once (0: no wait).
    int readersToMeet = 0;
    // Reads and writes wait while their gate is shut.
    void shutReads() { setGate(readsOpen_, false); }
    void openReads() { setGate(readsOpen_, true); }
    void shutWrites() { setGate(writesOpen_, false); }
    void openWrites() { setGate(writesOpen_, true); }
    // Waits until `n` reads or writes are held at a gate.
    bool waitHeld(int n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, kHangGuard, [&] { return held_ >= n; });
    }
    size_t writesBegun() {
        std::lock_guard lock(mu_);
        return writes.size();
    }

    base::Result<std::shared_ptr<ReaderAt>> Fileread(const Request& r) override {
        return std::make_shared<File>(this, r.Filepath);
    }
    base::Result<std::shared_ptr<WriterAt>> Filewrite(const Request& r) override {
        return std::make_shared<File>(this, r.Filepath);
    }
    base::Error Filecmd(const Request&) override { return {}; }
    base::Result<std::shared_ptr<ListerAt>> Filelist(const Request& r) override {
        std::lock_guard lock(mu_);
        statSawWrites.push_back(static_cast<int>(writes.size()) - activeWrites_);
        FileInfo info;
        info.Name = r.Filepath;
        return std::make_shared<Single>(info);
    }
    void InputEnded() override {}

    std::vector<Write> writes;  // in the order they began
    std::vector<int> statSawWrites;  // finished writes when each stat began
    int maxActiveWrites = 0;
    int maxActiveReads = 0;
    int readCalls = 0;
    bool readersMet = true;

private:
    struct Single final : ListerAt {
        explicit Single(FileInfo i) : info(std::move(i)) {}
        base::Result<ListPage> ListAt(std::span<FileInfo> dst, int64_t offset) override {
            if (offset > 0 || dst.empty()) return ListPage{0, true};
            dst[0] = info;
            return ListPage{1, true};
        }
        FileInfo info;
    };
    struct File final : ReaderAt, WriterAt {
        File(GatedHandler* o, std::string p) : owner(o), path(std::move(p)) {}
        base::Result<size_t> ReadAt(std::span<char> dst, int64_t offset) override {
            return owner->read(dst, offset);
        }
        base::WriteOutcome WriteAt(std::string_view data, int64_t offset) override {
            return owner->write(path, data, offset);
        }
        base::Error Close() override { return {}; }
        GatedHandler* owner;
        std::string path;
    };

    base::Result<size_t> read(std::span<char> dst, int64_t offset) {
        std::unique_lock lock(mu_);
        ++readCalls;
        ++activeReads_;
        maxActiveReads = std::max(maxActiveReads, activeReads_);
        cv_.notify_all();
        if (readersToMeet > 0 &&
            !cv_.wait_for(lock, kHangGuard, [&] { return activeReads_ >= readersToMeet || met_; })) {
            readersMet = false;
        }
        met_ = readersToMeet > 0;
        ++held_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return readsOpen_; });
        --held_;
        --activeReads_;
        const int64_t size = 1 << 20;
        size_t n = offset >= size ? 0 : std::min<size_t>(dst.size(), static_cast<size_t>(size - offset));
        std::fill_n(dst.data(), n, 'x');
        return n;
    }
    base::WriteOutcome write(const std::string& path, std::string_view data, int64_t offset) {
        std::unique_lock lock(mu_);
        writes.push_back({path, offset});
        ++activeWrites_;
        maxActiveWrites = std::max(maxActiveWrites, activeWrites_);
        ++held_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return writesOpen_; });
        --held_;
        --activeWrites_;
        return {.written = data.size(), .error = {}};
    }

    void setGate(bool& gate, bool open) {
        std::lock_guard lock(mu_);
        gate = open;
        cv_.notify_all();
    }

    std::mutex mu_;
    std::condition_variable cv_;
    bool readsOpen_ = true;
    bool writesOpen_ = true;
    bool met_ = false;
    int held_ = 0;
    int activeReads_ = 0;
    int activeWrites_ = 0;
};

std::string openPacket(uint32_t id, std::string_view path, uint32_t pflags) {
    auto w = request(kFxpOpen, id);
    w.str(path);
    w.u32(pflags);
    w.u32(0);
    return std::move(w).finish();
}
std::string readPacket(uint32_t id, std::string_view handle, uint64_t offset, uint32_t len) {
    auto w = request(kFxpRead, id);
    w.str(handle);
    w.u64(offset);
    w.u32(len);
    return std::move(w).finish();
}
std::string writePacket(uint32_t id, std::string_view handle, uint64_t offset, std::string_view data) {
    auto w = request(kFxpWrite, id);
    w.str(handle);
    w.u64(offset);
    w.str(data);
    return std::move(w).finish();
}

TEST(SftpConcurrency, ReadsRunTogetherOnOneHandleAndAcrossHandles) {
    for (bool sameHandle : {true, false}) {
        SCOPED_TRACE(sameHandle ? "same handle" : "two handles");
        auto handler = std::make_shared<GatedHandler>();
        handler->readersToMeet = 2;
        Channel ch(handler);
        ch.sendInit();
        ch.send(openPacket(1, "a", kOpenRead));
        ch.send(openPacket(2, "b", kOpenRead));
        std::string a = ch.reply(1).handle();
        std::string b = ch.reply(2).handle();
        // Each read waits inside the handler until the other one is there too.
        ch.send(readPacket(10, a, 0, 1024) + readPacket(11, sameHandle ? a : b, 1024, 1024));
        EXPECT_EQ(ch.reply(10).data().size(), 1024u);
        EXPECT_EQ(ch.reply(11).data().size(), 1024u);
        EXPECT_TRUE(handler->readersMet);
        EXPECT_EQ(handler->maxActiveReads, 2);
    }
}

TEST(SftpConcurrency, AHeldWriteHoldsBackItsHandleAndLaterCommandsOnly) {
    auto handler = std::make_shared<GatedHandler>();
    Channel ch(handler);
    ch.sendInit();
    ch.send(openPacket(1, "up", kOpenWrite));
    ch.send(openPacket(2, "other", kOpenRead));
    std::string up = ch.reply(1).handle();
    std::string other = ch.reply(2).handle();

    handler->shutWrites();
    ch.send(writePacket(10, up, 0, "first"));
    ASSERT_TRUE(handler->waitHeld(1));
    ch.send(writePacket(11, up, 5, "second"));
    // Another handle is served while the write waits; the next write of the
    // same handle is not begun.
    ch.send(readPacket(12, other, 0, 10));
    EXPECT_EQ(ch.reply(12).data(), std::string(10, 'x'));
    EXPECT_EQ(handler->writesBegun(), 1u);
    // A status of the file waits for both writes.
    auto fstat = request(kFxpFstat, 14);
    fstat.str(up);
    ch.send(std::move(fstat).finish());
    handler->openWrites();
    for (uint32_t id : {10u, 11u}) EXPECT_EQ(ch.reply(id).status(), kFxOk);
    EXPECT_EQ(ch.reply(14).type, kFxpAttrs);

    ASSERT_EQ(handler->writes.size(), 2u);
    EXPECT_EQ(handler->writes[0].offset, 0);
    EXPECT_EQ(handler->writes[1].offset, 5);
    EXPECT_EQ(handler->maxActiveWrites, 1);
    EXPECT_EQ(handler->statSawWrites, std::vector<int>{2});
}

TEST(SftpConcurrency, ManyPipelinedWritesKeepTheirOrderAndCloseComesLast) {
    auto handler = std::make_shared<GatedHandler>();
    Channel ch(handler);
    ch.sendInit();
    ch.send(openPacket(1, "a", kOpenWrite));
    ch.send(openPacket(2, "b", kOpenWrite));
    std::string a = ch.reply(1).handle();
    std::string b = ch.reply(2).handle();
    std::string batch;
    for (uint32_t i = 0; i < 40; ++i) {
        batch += writePacket(100 + i, i % 2 ? b : a, i / 2 * 10, "0123456789");
    }
    auto close = request(kFxpClose, 99);
    close.str(a);
    batch += std::move(close).finish();
    ch.send(batch);
    EXPECT_EQ(ch.reply(99).status(), kFxOk);
    // The close of a waited for every write of a before it.
    for (uint32_t i = 0; i < 40; i += 2) {
        auto& arrival = ch.arrival();
        auto closeAt = std::find(arrival.begin(), arrival.end(), 99u);
        EXPECT_NE(std::find(arrival.begin(), closeAt, 100 + i), closeAt) << i;
    }
    std::vector<int64_t> aOffsets, bOffsets;
    for (auto& w : handler->writes) (w.path == "a" ? aOffsets : bOffsets).push_back(w.offset);
    ASSERT_EQ(aOffsets.size(), 20u);
    EXPECT_TRUE(std::is_sorted(aOffsets.begin(), aOffsets.end()));
    EXPECT_TRUE(std::is_sorted(bOffsets.begin(), bOffsets.end()));
}

TEST(SftpConcurrency, InputWaitsWhileTheRequestsInFlightAreAtTheLimit) {
    auto handler = std::make_shared<GatedHandler>();
    ServerOptions opts;
    opts.MaxInFlight = 4;
    Channel ch(handler, opts);
    ch.sendInit();
    ch.send(openPacket(1, "a", kOpenRead));
    std::string a = ch.reply(1).handle();

    handler->shutReads();
    std::string one = readPacket(10, a, 0, 100);
    std::string batch;
    for (uint32_t i = 0; i < 10; ++i) batch += readPacket(10 + i, a, i * 100, 100);
    size_t used = ch.server().Feed(batch);
    EXPECT_EQ(used, 4 * one.size());
    // Held requests keep their slots: nothing more is taken.
    EXPECT_EQ(ch.server().Feed(std::string_view(batch).substr(used)), 0u);
    handler->openReads();
    ch.send(std::string_view(batch).substr(used));
    for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(ch.reply(10 + i).data().size(), 100u);
}

TEST(SftpConcurrency, AViolationDropsWaitingRequestsAndWaitsForRunningOnes) {
    auto handler = std::make_shared<GatedHandler>();
    ServerOptions opts;
    opts.MaxConcurrent = 1;
    Channel ch(handler, opts);
    ch.sendInit();
    ch.send(openPacket(1, "a", kOpenRead));
    std::string a = ch.reply(1).handle();
    handler->shutReads();
    std::string batch;
    for (uint32_t i = 0; i < 5; ++i) batch += readPacket(10 + i, a, 0, 10);
    ch.send(batch);
    ASSERT_TRUE(handler->waitHeld(1));
    ch.send(std::string("\x00\x00\x00\x00", 4));
    EXPECT_FALSE(ch.server().Done());
    handler->openReads();
    ASSERT_TRUE(ch.waitDone());
    EXPECT_EQ(handler->readCalls, 1);
    auto& arrival = ch.arrival();
    EXPECT_EQ(std::count_if(arrival.begin(), arrival.end(), [](uint32_t id) { return id >= 10; }), 1);
}

}  // namespace
}  // namespace tessaline::sftp
