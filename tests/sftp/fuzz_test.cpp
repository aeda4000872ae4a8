// Random, truncated, oversized and garbage packets from a fixed seed: the
// engine answers every request it takes or ends the channel, and never
// crashes, hangs or leaks (the sanitizer build checks the last two).
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>

#include "base/log.hpp"
#include "channel.hpp"
#include "folder_handler.hpp"
#include "sftp/protocol.hpp"

namespace tessaline::sftp {
namespace {

using testing::Channel;
using testing::FolderHandler;

class Fuzzer {
public:
    explicit Fuzzer(uint64_t seed) : rng_(seed) {}

    uint64_t below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
    bool chance(int percent) { return below(100) < static_cast<uint64_t>(percent); }

    std::string bytes(size_t n) {
        std::string s(n, '\0');
        for (char& c : s) c = static_cast<char>(below(256));
        return s;
    }
    std::string path() {
        static const char* const paths[] = {"a", "/a", "b/c", "../..", ".", "", "dir", "dir/f", "/dir/../a", "x y"};
        if (chance(20)) return bytes(below(12));
        return paths[below(std::size(paths))];
    }
    std::string handle() {
        // Handles are small counters: many guesses hit a real one.
        if (chance(80)) return std::to_string(1 + below(6));
        return bytes(below(300));
    }
    uint64_t offset() {
        static const uint64_t edges[] = {0, 1, UINT64_MAX, uint64_t{INT64_MAX}, uint64_t{INT64_MAX} + 1,
                                         (uint64_t{1} << 32)};
        if (chance(15)) return edges[below(std::size(edges))];
        return below(1 << 20);
    }
    void attrs(WireWriter& w) {
        uint32_t flags = static_cast<uint32_t>(below(16));
        if (chance(4)) flags |= kAttrExtended;
        w.u32(flags);
        if (flags & kAttrSize) w.u64(below(1 << 20));
        if (flags & kAttrUidGid) {
            w.u32(static_cast<uint32_t>(below(UINT32_MAX)));
            w.u32(static_cast<uint32_t>(below(UINT32_MAX)));
        }
        if (flags & kAttrPermissions) w.u32(static_cast<uint32_t>(below(07777)));
        if (flags & kAttrAcModTime) {
            w.u32(static_cast<uint32_t>(below(UINT32_MAX)));
            w.u32(static_cast<uint32_t>(below(UINT32_MAX)));
        }
        if (flags & kAttrExtended) {
            // A count that claims far more pairs than follow.
            uint32_t count = chance(50) ? static_cast<uint32_t>(below(3)) : UINT32_MAX;
            w.u32(count);
            for (uint32_t i = 0; i < std::min<uint32_t>(count, 2); ++i) {
                w.str(bytes(below(8)));
                w.str(bytes(below(8)));
            }
        }
    }

    // A well-formed request of a random type.
    std::string request(uint32_t id) {
        static const uint8_t types[] = {kFxpOpen,    kFxpClose,   kFxpRead,     kFxpWrite,   kFxpLstat,
                                        kFxpFstat,   kFxpSetstat, kFxpFsetstat, kFxpOpendir, kFxpReaddir,
                                        kFxpRemove,  kFxpMkdir,   kFxpRmdir,    kFxpRealpath, kFxpStat,
                                        kFxpRename,  kFxpReadlink, kFxpSymlink, kFxpExtended, 0,
                                        kFxpStatus,  kFxpData};
        uint8_t type = types[below(std::size(types))];
        if (type == 0) type = static_cast<uint8_t>(below(256));
        WireWriter w(type);
        w.u32(id);
        switch (type) {
            case kFxpOpen:
                w.str(path());
                w.u32(static_cast<uint32_t>(below(64)));
                attrs(w);
                break;
            case kFxpClose:
            case kFxpFstat:
            case kFxpReaddir:
                w.str(handle());
                break;
            case kFxpRead:
                w.str(handle());
                w.u64(offset());
                w.u32(chance(10) ? UINT32_MAX : static_cast<uint32_t>(below(70000)));
                break;
            case kFxpWrite:
                w.str(handle());
                w.u64(offset());
                w.str(bytes(below(5000)));
                break;
            case kFxpSetstat:
            case kFxpMkdir:
                w.str(path());
                attrs(w);
                break;
            case kFxpFsetstat:
                w.str(handle());
                attrs(w);
                break;
            case kFxpRename:
            case kFxpSymlink:
                w.str(path());
                w.str(path());
                break;
            case kFxpExtended:
                w.str(chance(50) ? std::string(kLimitsExtension) : bytes(below(20)));
                break;
            default:
                w.str(path());
                break;
        }
        return std::move(w).finish();
    }

    // A request, or a damaged one; `idKept` tells whether a reply, if any,
    // carries `id`.
    std::string packet(uint32_t id, bool& idKept) {
        idKept = true;
        std::string p = request(id);
        switch (below(60)) {
            case 0: {  // cut short, with a length that matches the cut
                size_t keep = 5 + below(p.size() - 4);
                p.resize(keep);
                uint32_t n = static_cast<uint32_t>(keep - 4);
                for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(n >> (24 - 8 * i));
                break;
            }
            case 1:  // flipped bytes after the request id
                for (int i = 0; i < 3 && p.size() > 9; ++i) p[9 + below(p.size() - 9)] ^= static_cast<char>(1 + below(255));
                break;
            case 2: {  // garbage body
                std::string body = bytes(1 + below(64));
                WireWriter w(static_cast<uint8_t>(body[0]));
                std::string g = std::move(w).finish();
                g += body.substr(1);
                uint32_t n = static_cast<uint32_t>(g.size() - 4);
                for (int i = 0; i < 4; ++i) g[i] = static_cast<char>(n >> (24 - 8 * i));
                idKept = false;
                return g;
            }
            case 3:  // a length far beyond the limit
                if (chance(20)) {
                    p[0] = static_cast<char>(below(256));
                    p[1] = static_cast<char>(0x10 + below(0xf0));
                }
                break;
            default:
                break;
        }
        return p;
    }

private:
    std::mt19937_64 rng_;
};

TEST(SftpFuzz, DamagedAndRandomPacketsNeverBreakTheEngine) {
    base::CapturedLog log;  // keeps the expected warnings out of the test output
    auto root = std::filesystem::temp_directory_path() / ("sftp-fuzz-" + std::to_string(::getpid()));
    Fuzzer fz(20261217);
    int ended = 0;
    for (int session = 0; session < 250; ++session) {
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "dir");
        auto handler = std::make_shared<FolderHandler>(root);
        ServerOptions opts;
        opts.MaxHandles = 4;
        opts.MaxInFlight = 1 + fz.below(16);
        opts.MaxConcurrent = 1 + fz.below(4);
        auto ch = std::make_unique<Channel>(handler, opts, 3);
        bool idsKnown = true;
        bool idKept = true;
        std::string stream = fz.chance(95) ? testing::initPacket() : fz.packet(1, idKept);
        size_t requests = 1;
        std::set<uint32_t> ids;
        int count = static_cast<int>(fz.below(60));
        for (int i = 0; i < count; ++i) {
            uint32_t id = 1000 + static_cast<uint32_t>(i);
            ids.insert(id);
            stream += fz.packet(id, idKept);
            idsKnown = idsKnown && idKept;
            ++requests;
        }
        // Fed in random pieces; a packet left incomplete at the end is a
        // client that went away mid-packet.
        bool cutTail = fz.chance(10);
        if (cutTail) stream.resize(stream.size() - 1 - fz.below(4));
        for (size_t pos = 0; pos < stream.size();) {
            size_t n = std::min<size_t>(1 + fz.below(3000), stream.size() - pos);
            ch->send(std::string_view(stream).substr(pos, n));
            pos += n;
        }
        if (fz.chance(10)) {
            // Gone without an end of input: the destructor ends it.
            ch.reset();
            EXPECT_TRUE(handler->inputEnded) << "session " << session;
            continue;
        }
        ch->server().EndInput();
        ASSERT_TRUE(ch->waitDone()) << "session " << session;
        EXPECT_TRUE(handler->inputEnded);
        const auto& arrival = ch->arrival();
        if (ch->server().Err()) {
            ++ended;
            EXPECT_LE(arrival.size(), requests);
        } else if (!cutTail) {
            // Every request taken was answered exactly once.
            EXPECT_EQ(arrival.size(), requests) << "session " << session;
            std::set<uint32_t> answered(arrival.begin() + 1, arrival.end());
            if (idsKnown) {
                EXPECT_EQ(answered, ids) << "session " << session;
            }
        }
    }
    std::filesystem::remove_all(root);
    // The mix must exercise both outcomes.
    EXPECT_GT(ended, 50);
    EXPECT_LT(ended, 200);
}

}  // namespace
}  // namespace tessaline::sftp
