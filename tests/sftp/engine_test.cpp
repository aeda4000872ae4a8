// The engine's answers to each request, through a handler that records what
// it was asked and through one that serves a real folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "base/log.hpp"
#include "channel.hpp"
#include "folder_handler.hpp"
#include "sftp/protocol.hpp"

namespace tessaline::sftp {
namespace {

using testing::Channel;
using testing::FolderHandler;
using testing::Reply;
using testing::request;

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "sftp-test-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::string readHostFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string openPacket(uint32_t id, std::string_view path, uint32_t pflags) {
    auto w = request(kFxpOpen, id);
    w.str(path);
    w.u32(pflags);
    w.u32(0);
    return std::move(w).finish();
}
std::string handlePacket(uint8_t type, uint32_t id, std::string_view handle) {
    auto w = request(type, id);
    w.str(handle);
    return std::move(w).finish();
}
std::string pathPacket(uint8_t type, uint32_t id, std::string_view path) {
    auto w = request(type, id);
    w.str(path);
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

std::string patterned(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>(seed >> 16);
    }
    return s;
}

TEST(SftpEngine, HandshakeAdvertisesLimitsAndAnswersThem) {
    TempDir dir;
    ServerOptions opts;
    opts.MaxHandles = 7;
    Channel ch(std::make_shared<FolderHandler>(dir.path()), opts);
    ch.send(testing::initPacket());
    Reply version = ch.next();
    ASSERT_EQ(version.type, kFxpVersion);
    WireReader v(version.rest);  // the id slot holds the version
    EXPECT_EQ(version.id, 3u);
    EXPECT_EQ(v.str(), kLimitsExtension);
    EXPECT_EQ(v.str(), "1");

    auto w = request(kFxpExtended, 1);
    w.str(kLimitsExtension);
    ch.send(std::move(w).finish());
    Reply limits = ch.reply(1);
    ASSERT_EQ(limits.type, kFxpExtendedReply);
    WireReader r(limits.rest);
    EXPECT_EQ(r.u64(), opts.MaxPacketLength);
    EXPECT_EQ(r.u64(), opts.MaxReadLength);
    EXPECT_EQ(r.u64(), opts.MaxReadLength);
    EXPECT_EQ(r.u64(), 7u);

    auto other = request(kFxpExtended, 2);
    other.str("statvfs@openssh.com");
    other.str("/");
    ch.send(std::move(other).finish());
    EXPECT_EQ(ch.reply(2).status(), kFxOpUnsupported);
}

TEST(SftpEngine, PipelinedUploadAndDownloadAreByteExact) {
    TempDir dir;
    Channel ch(std::make_shared<FolderHandler>(dir.path()));
    ch.sendInit();
    const size_t chunk = 32 * 1024;
    const std::string content = patterned(50 * chunk + 1234, 7);

    ch.send(openPacket(1, "/up.bin", kOpenWrite | kOpenCreate | kOpenTruncate));
    std::string h = ch.reply(1).handle();
    ASSERT_FALSE(h.empty());
    // Every write goes out before any reply is read, as pipelining clients do.
    uint32_t id = 100;
    for (size_t off = 0; off < content.size(); off += chunk) {
        ch.send(writePacket(id++, h, off, std::string_view(content).substr(off, chunk)));
    }
    ch.send(handlePacket(kFxpClose, 2, h));
    for (uint32_t i = 100; i < id; ++i) EXPECT_EQ(ch.reply(i).status(), kFxOk) << i;
    EXPECT_EQ(ch.reply(2).status(), kFxOk);
    EXPECT_EQ(readHostFile(dir.path() / "up.bin"), content);

    ch.send(pathPacket(kFxpStat, 3, "up.bin"));
    Reply st = ch.reply(3);
    ASSERT_EQ(st.type, kFxpAttrs);
    WireReader a(st.rest);
    FileAttrs attrs = a.attrs();
    EXPECT_EQ(attrs.Size, content.size());
    EXPECT_TRUE(attrs.Flags & kAttrPermissions);

    ch.send(openPacket(4, "up.bin", kOpenRead));
    h = ch.reply(4).handle();
    ASSERT_FALSE(h.empty());
    id = 1000;
    size_t reads = content.size() / chunk + 2;  // the last ones reach past the end
    for (size_t i = 0; i < reads; ++i) ch.send(readPacket(id++, h, i * chunk, chunk));
    std::string got;
    size_t eofs = 0;
    for (uint32_t i = 1000; i < id; ++i) {
        Reply r = ch.reply(i);
        if (r.type == kFxpStatus) {
            EXPECT_EQ(r.status(), kFxEof);
            ++eofs;
            continue;
        }
        got += r.data();
    }
    EXPECT_EQ(eofs, 1u);
    EXPECT_EQ(got, content);
    ch.send(handlePacket(kFxpClose, 5, h));
    EXPECT_EQ(ch.reply(5).status(), kFxOk);
}

// Records every request and answers from a script.
class RecordingHandler : public RequestHandler {
public:
    base::Result<std::shared_ptr<ReaderAt>> Fileread(const Request& r) override {
        record("Fileread", r);
        if (err) return base::fail(err);
        return std::make_shared<NullFile>();
    }
    base::Result<std::shared_ptr<WriterAt>> Filewrite(const Request& r) override {
        record("Filewrite", r);
        if (err) return base::fail(err);
        return std::make_shared<NullFile>();
    }
    base::Error Filecmd(const Request& r) override {
        record("Filecmd", r);
        return err;
    }
    base::Result<std::shared_ptr<ListerAt>> Filelist(const Request& r) override {
        record("Filelist", r);
        if (err) return base::fail(err);
        FileInfo info;
        info.Name = "x";
        info.Size = 42;
        info.Mode = 0100644;
        return std::make_shared<testing::VectorLister>(std::vector<FileInfo>{info});
    }
    void InputEnded() override {}

    struct Call {
        std::string op;
        Request req;
    };
    std::vector<Call> calls;
    base::Error err;

private:
    struct NullFile final : ReaderAt, WriterAt {
        base::Result<size_t> ReadAt(std::span<char>, int64_t) override { return size_t{0}; }
        base::WriteOutcome WriteAt(std::string_view d, int64_t) override { return {.written = d.size(), .error = {}}; }
        base::Error Close() override { return {}; }
    };
    void record(const char* op, const Request& r) {
        std::lock_guard lock(mu_);
        calls.push_back({op, r});
    }
    std::mutex mu_;
};

TEST(SftpEngine, RequestsReachTheHandlerOperationWithTheirFields) {
    auto attrPacket = [](uint8_t type, std::string_view path) {
        auto w = request(type, 1);
        w.str(path);
        w.u32(kAttrSize | kAttrPermissions | kAttrAcModTime);
        w.u64(10);
        w.u32(0600);
        w.u32(111);
        w.u32(222);
        return std::move(w).finish();
    };
    auto twoPaths = [](uint8_t type, std::string_view a, std::string_view b) {
        auto w = request(type, 1);
        w.str(a);
        w.str(b);
        return std::move(w).finish();
    };
    struct Case {
        std::string packet;
        std::string op, method, path, target;
        uint32_t status;  // expected status, or UINT32_MAX for another reply type
    };
    const Case cases[] = {
        {openPacket(1, "r.txt", kOpenRead), "Fileread", "Get", "r.txt", "", UINT32_MAX},
        {openPacket(1, "w.txt", kOpenWrite | kOpenCreate | kOpenTruncate), "Filewrite", "Put", "w.txt", "", UINT32_MAX},
        {openPacket(1, "rw.txt", kOpenRead | kOpenWrite), "Filewrite", "Open", "rw.txt", "", UINT32_MAX},
        {attrPacket(kFxpSetstat, "s.txt"), "Filecmd", "Setstat", "s.txt", "", kFxOk},
        {attrPacket(kFxpMkdir, "d"), "Filecmd", "Mkdir", "d", "", kFxOk},
        {twoPaths(kFxpRename, "old", "new"), "Filecmd", "Rename", "old", "new", kFxOk},
        {twoPaths(kFxpSymlink, "points-here", "the-link"), "Filecmd", "Symlink", "the-link", "points-here", kFxOk},
        {pathPacket(kFxpRmdir, 1, "d"), "Filecmd", "Rmdir", "d", "", kFxOk},
        {pathPacket(kFxpRemove, 1, "f"), "Filecmd", "Remove", "f", "", kFxOk},
        {pathPacket(kFxpReadlink, 1, "l"), "Filecmd", "Readlink", "l", "", kFxOpUnsupported},
        {pathPacket(kFxpOpendir, 1, "dir"), "Filelist", "List", "dir", "", UINT32_MAX},
        {pathPacket(kFxpStat, 1, "a"), "Filelist", "Stat", "a", "", UINT32_MAX},
        {pathPacket(kFxpLstat, 1, "b"), "Filelist", "Lstat", "b", "", UINT32_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        auto handler = std::make_shared<RecordingHandler>();
        Channel ch(handler);
        ch.sendInit();
        ch.send(c.packet);
        Reply r = ch.reply(1);
        EXPECT_EQ(r.status(), c.status) << r.message();
        ASSERT_EQ(handler->calls.size(), 1u);
        const auto& call = handler->calls[0];
        EXPECT_EQ(call.op, c.op);
        EXPECT_EQ(call.req.Method, c.method);
        EXPECT_EQ(call.req.Filepath, c.path);
        EXPECT_EQ(call.req.Target, c.target);
        if (c.method == "Setstat" || c.method == "Mkdir") {
            AttrFlags f = call.req.AttributeFlags();
            EXPECT_TRUE(f.Size && f.Permissions && f.Acmodtime && !f.UidGid);
            EXPECT_EQ(call.req.Attrs.Size, 10u);
            EXPECT_EQ(call.req.Attrs.Atime, 111u);
            EXPECT_EQ(call.req.Attrs.Mtime, 222u);
        }
        if (c.method == "Put") {
            OpenFlags f = call.req.Pflags();
            EXPECT_TRUE(f.Write && f.Creat && f.Trunc && !f.Read && !f.Append && !f.Excl);
        }
    }
}

TEST(SftpEngine, HandleRequestsUseTheOpenedPath) {
    auto handler = std::make_shared<RecordingHandler>();
    Channel ch(handler);
    ch.sendInit();
    ch.send(openPacket(1, "dir/file.txt", kOpenWrite));
    std::string h = ch.reply(1).handle();
    ch.send(handlePacket(kFxpFstat, 2, h));
    EXPECT_EQ(ch.reply(2).type, kFxpAttrs);
    auto w = request(kFxpFsetstat, 3);
    w.str(h);
    w.u32(kAttrSize);
    w.u64(5);
    ch.send(std::move(w).finish());
    EXPECT_EQ(ch.reply(3).status(), kFxOk);
    ASSERT_EQ(handler->calls.size(), 3u);
    EXPECT_EQ(handler->calls[1].req.Method, "Stat");
    EXPECT_EQ(handler->calls[1].req.Filepath, "dir/file.txt");
    EXPECT_EQ(handler->calls[2].req.Method, "Setstat");
    EXPECT_EQ(handler->calls[2].req.Filepath, "dir/file.txt");
    EXPECT_EQ(handler->calls[2].req.Attrs.Size, 5u);
}

TEST(SftpEngine, HandlerErrorsBecomeStatusCodesWithTheirMessages) {
    struct Case {
        base::Error err;
        uint32_t status;
    };
    const Case cases[] = {
        {base::Error("file does not exist", base::kNotExist), kFxNoSuchFile},
        {base::errorf("open x: %w", base::Error("permission denied: write", base::kPermission)), kFxPermissionDenied},
        {errUnsupported(), kFxOpUnsupported},
        {base::Error("a resumed upload must continue at the end of the file, not rewrite its start"), kFxFailure},
    };
    for (const Case& c : cases) {
        auto handler = std::make_shared<RecordingHandler>();
        handler->err = c.err;
        Channel ch(handler);
        ch.sendInit();
        ch.send(pathPacket(kFxpRemove, 1, "x"));
        ch.send(openPacket(2, "x", kOpenWrite));
        for (uint32_t id : {1u, 2u}) {
            Reply r = ch.reply(id);
            EXPECT_EQ(r.status(), c.status) << c.err.message();
            EXPECT_EQ(r.message(), c.err.message());
        }
    }
}

TEST(SftpEngine, HandleMisuseIsAnsweredWithoutEndingTheChannel) {
    TempDir dir;
    std::ofstream(dir.path() / "f.txt") << "hello";
    Channel ch(std::make_shared<FolderHandler>(dir.path()));
    ch.sendInit();
    ch.send(readPacket(1, "no-such-handle", 0, 10));
    EXPECT_EQ(ch.reply(1).message(), "invalid handle");

    ch.send(openPacket(2, "f.txt", kOpenRead));
    std::string rh = ch.reply(2).handle();
    ch.send(writePacket(3, rh, 0, "x"));
    EXPECT_EQ(ch.reply(3).message(), "handle not open for writing");
    ch.send(readPacket(4, rh, 5, 10));
    EXPECT_EQ(ch.reply(4).status(), kFxEof);
    ch.send(readPacket(5, rh, UINT64_MAX, 10));
    EXPECT_EQ(ch.reply(5).status(), kFxEof);
    ch.send(handlePacket(kFxpReaddir, 6, rh));
    EXPECT_EQ(ch.reply(6).message(), "invalid handle");
    ch.send(handlePacket(kFxpClose, 7, rh));
    EXPECT_EQ(ch.reply(7).status(), kFxOk);
    ch.send(handlePacket(kFxpClose, 8, rh));
    EXPECT_EQ(ch.reply(8).message(), "invalid handle");

    // Read and write through one read-write handle.
    ch.send(openPacket(9, "f.txt", kOpenRead | kOpenWrite));
    std::string rw = ch.reply(9).handle();
    ch.send(writePacket(10, rw, 5, " world"));
    ch.send(readPacket(11, rw, 0, 100));
    EXPECT_EQ(ch.reply(10).status(), kFxOk);
    EXPECT_EQ(ch.reply(11).data(), "hello world");

    // Unknown packet types are refused one by one.
    auto odd = request(77, 12);
    ch.send(std::move(odd).finish());
    EXPECT_EQ(ch.reply(12).status(), kFxOpUnsupported);
    ch.send(pathPacket(kFxpStat, 13, "f.txt"));
    EXPECT_EQ(ch.reply(13).type, kFxpAttrs);
}

TEST(SftpEngine, PathsWithNulAreRefusedBeforeTheHandler) {
    auto handler = std::make_shared<RecordingHandler>();
    Channel ch(handler);
    ch.sendInit();
    ch.send(pathPacket(kFxpRemove, 1, std::string_view("keep.txt\0.tmp", 13)));
    EXPECT_EQ(ch.reply(1).status(), kFxBadMessage);
    EXPECT_TRUE(handler->calls.empty());
}

TEST(SftpEngine, RealpathCleansWithoutTheHandler) {
    auto handler = std::make_shared<RecordingHandler>();
    Channel ch(handler);
    ch.sendInit();
    const std::pair<std::string, std::string> cases[] = {
        {"", "/"}, {".", "/"}, {"/", "/"}, {"a/../b", "/b"}, {"/../../x", "/x"}, {"x//y/./", "/x/y"}, {"a/b/..", "/a"},
    };
    uint32_t id = 1;
    for (const auto& [in, want] : cases) {
        ch.send(pathPacket(kFxpRealpath, id, in));
        EXPECT_EQ(ch.reply(id).names(), std::vector<std::string>{want}) << in;
        ++id;
    }
    EXPECT_TRUE(handler->calls.empty());
}

TEST(SftpEngine, DirectoryListingComesInBoundedPages) {
    TempDir dir;
    std::set<std::string> want;
    for (int i = 0; i < 300; ++i) {
        std::string name = "entry-" + std::to_string(i) + "-" + std::string(100, 'n');
        std::ofstream(dir.path() / name) << i;
        want.insert(name);
    }
    ServerOptions opts;
    opts.MaxReadLength = 8 * 1024;
    Channel ch(std::make_shared<FolderHandler>(dir.path()), opts);
    ch.sendInit();
    ch.send(pathPacket(kFxpOpendir, 1, "/"));
    std::string h = ch.reply(1).handle();
    ASSERT_FALSE(h.empty());
    std::multiset<std::string> seen;
    int pages = 0;
    for (uint32_t id = 2;; ++id) {
        ch.send(handlePacket(kFxpReaddir, id, h));
        Reply r = ch.reply(id);
        if (r.type == kFxpStatus) {
            EXPECT_EQ(r.status(), kFxEof);
            break;
        }
        ASSERT_EQ(r.type, kFxpName);
        EXPECT_LE(r.rest.size() + 9, opts.MaxReadLength);
        for (auto& n : r.names()) seen.insert(n);
        ASSERT_LT(++pages, 300);
    }
    EXPECT_GT(pages, 1);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), want);
    EXPECT_EQ(seen.size(), want.size());
}

TEST(SftpEngine, OpenHandlesAreBoundedPerChannel) {
    TempDir dir;
    std::ofstream(dir.path() / "f") << "x";
    ServerOptions opts;
    opts.MaxHandles = 2;
    Channel ch(std::make_shared<FolderHandler>(dir.path()), opts);
    ch.sendInit();
    ch.send(openPacket(1, "f", kOpenRead));
    ch.send(pathPacket(kFxpOpendir, 2, "/"));
    ch.send(openPacket(3, "f", kOpenRead));
    std::string first = ch.reply(1).handle();
    EXPECT_EQ(ch.reply(2).type, kFxpHandle);
    Reply refused = ch.reply(3);
    EXPECT_EQ(refused.status(), kFxFailure);
    EXPECT_EQ(refused.message(), "too many open handles");
    ch.send(handlePacket(kFxpClose, 4, first));
    EXPECT_EQ(ch.reply(4).status(), kFxOk);
    ch.send(openPacket(5, "f", kOpenRead));
    EXPECT_EQ(ch.reply(5).type, kFxpHandle);
}

TEST(SftpEngine, ProtocolViolationsEndTheChannelWithALogLine) {
    auto header = [](uint32_t len) {
        std::string s(4, '\0');
        for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(len >> (24 - 8 * i));
        return s;
    };
    ServerOptions opts;
    struct Case {
        const char* name;
        bool init;
        std::string bytes;
        std::string message;
    };
    auto truncatedOpen = [] {
        WireWriter w(kFxpOpen);
        w.u32(9);
        w.u32(100);  // a path of 100 bytes that never comes
        w.u8('a');
        return std::move(w).finish();
    }();
    const Case cases[] = {
        {"no init", false, pathPacket(kFxpStat, 1, "x"), "sftp: the first packet must be SSH_FXP_INIT, not type 17"},
        {"second init", true, testing::initPacket(), "sftp: SSH_FXP_INIT received twice"},
        {"oversized", true, header(static_cast<uint32_t>(opts.MaxPacketLength) + 1) + "\x06",
         "sftp: packet of 263169 bytes exceeds the limit of 263168 bytes"},
        {"huge length", true, header(0xffffffffu), "sftp: packet of 4294967295 bytes exceeds the limit of 263168 bytes"},
        {"empty", true, header(0), "sftp: empty packet"},
        {"truncated field", true, truncatedOpen, "sftp: malformed SSH_FXP_OPEN packet of 10 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        base::CapturedLog log;
        TempDir dir;
        std::ofstream(dir.path() / "f") << "x";
        auto handler = std::make_shared<FolderHandler>(dir.path());
        Channel ch(handler, opts);
        if (c.init) {
            ch.sendInit();
            // A file left open must still be closed when the channel ends.
            ch.send(openPacket(1, "f", kOpenRead));
            ASSERT_EQ(ch.reply(1).type, kFxpHandle);
        }
        ch.send(c.bytes);
        // Input after the violation is ignored.
        ch.send(pathPacket(kFxpStat, 50, "f"));
        ASSERT_TRUE(ch.waitDone());
        EXPECT_EQ(ch.server().Err().message(), c.message);
        EXPECT_TRUE(log.contains("[WARN] SFTP channel ended: " + c.message));
        EXPECT_TRUE(handler->inputEnded);
        EXPECT_EQ(handler->closes.load(), c.init ? 1 : 0);
        EXPECT_EQ(std::count(ch.arrival().begin(), ch.arrival().end(), 50u), 0);
    }
}

TEST(SftpEngine, AHandlerThatThrowsEndsOnlyItsChannel) {
    struct Throwing : RecordingHandler {
        base::Error Filecmd(const Request&) override { throw std::runtime_error("boom"); }
    };
    base::CapturedLog log;
    auto handler = std::make_shared<Throwing>();
    Channel ch(handler);
    ch.sendInit();
    ch.send(pathPacket(kFxpRemove, 1, "x"));
    ASSERT_TRUE(ch.waitDone());
    EXPECT_EQ(ch.server().Err().message(), "sftp: SSH_FXP_REMOVE request failed unexpectedly: boom");
    EXPECT_TRUE(log.contains("[ERROR] SFTP channel ended: sftp: SSH_FXP_REMOVE request failed unexpectedly: boom"));

    // Another channel with a working handler is unaffected.
    Channel other(std::make_shared<RecordingHandler>());
    other.sendInit();
    other.send(pathPacket(kFxpRemove, 1, "x"));
    EXPECT_EQ(other.reply(1).status(), kFxOk);
}

// Records the order of the end notice and of closes.
class EndOrderHandler : public FolderHandler {
public:
    using FolderHandler::FolderHandler;
    base::Result<std::shared_ptr<WriterAt>> Filewrite(const Request& r) override {
        auto w = FolderHandler::Filewrite(r);
        if (!w) return w;
        return std::make_shared<Logged>(*w, this);
    }
    void InputEnded() override { note("input ended"); }
    std::vector<std::string> events() {
        std::lock_guard lock(mu_);
        return events_;
    }

private:
    struct Logged final : WriterAt {
        Logged(std::shared_ptr<WriterAt> w, EndOrderHandler* o) : inner(std::move(w)), owner(o) {}
        base::WriteOutcome WriteAt(std::string_view d, int64_t off) override {
            owner->note("write");
            return inner->WriteAt(d, off);
        }
        base::Error Close() override {
            owner->note("close");
            return inner->Close();
        }
        std::shared_ptr<WriterAt> inner;
        EndOrderHandler* owner;
    };
    void note(std::string e) {
        std::lock_guard lock(mu_);
        events_.push_back(std::move(e));
    }
    std::mutex mu_;
    std::vector<std::string> events_;
};

TEST(SftpEngine, EndOfInputAnswersWhatCameThenTellsTheHandlerBeforeClosing) {
    TempDir dir;
    auto handler = std::make_shared<EndOrderHandler>(dir.path());
    Channel ch(handler);
    ch.sendInit();
    ch.send(openPacket(1, "part.bin", kOpenWrite | kOpenCreate));
    std::string h = ch.reply(1).handle();
    ch.send(writePacket(2, h, 0, "abc") + writePacket(3, h, 3, "def"));
    ch.server().EndInput();
    ASSERT_TRUE(ch.waitDone());
    EXPECT_EQ(ch.reply(2).status(), kFxOk);
    EXPECT_EQ(ch.reply(3).status(), kFxOk);
    EXPECT_TRUE(ch.server().Err().ok());
    EXPECT_EQ(handler->events(), (std::vector<std::string>{"write", "write", "input ended", "close"}));
    EXPECT_EQ(readHostFile(dir.path() / "part.bin"), "abcdef");
}

}  // namespace
}  // namespace tessaline::sftp
