#include "sftp/server.hpp"

#include <algorithm>
#include <exception>
#include <vector>

#include "base/format.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "sftp/protocol.hpp"
#include "sftp/wire.hpp"

namespace tessaline::sftp {

namespace {

// Entries asked of a lister for one READDIR reply.
constexpr size_t kListPage = 128;
// Large buffers a channel keeps between packets.
constexpr size_t kIdleBuffers = 16;
// Where the count of a NAME reply sits: after length, type and id.
constexpr size_t kNameCountPos = 4 + 1 + 4;

const char* packetName(uint8_t type) {
    switch (type) {
        case kFxpInit: return "SSH_FXP_INIT";
        case kFxpOpen: return "SSH_FXP_OPEN";
        case kFxpClose: return "SSH_FXP_CLOSE";
        case kFxpRead: return "SSH_FXP_READ";
        case kFxpWrite: return "SSH_FXP_WRITE";
        case kFxpLstat: return "SSH_FXP_LSTAT";
        case kFxpFstat: return "SSH_FXP_FSTAT";
        case kFxpSetstat: return "SSH_FXP_SETSTAT";
        case kFxpFsetstat: return "SSH_FXP_FSETSTAT";
        case kFxpOpendir: return "SSH_FXP_OPENDIR";
        case kFxpReaddir: return "SSH_FXP_READDIR";
        case kFxpRemove: return "SSH_FXP_REMOVE";
        case kFxpMkdir: return "SSH_FXP_MKDIR";
        case kFxpRmdir: return "SSH_FXP_RMDIR";
        case kFxpRealpath: return "SSH_FXP_REALPATH";
        case kFxpStat: return "SSH_FXP_STAT";
        case kFxpRename: return "SSH_FXP_RENAME";
        case kFxpReadlink: return "SSH_FXP_READLINK";
        case kFxpSymlink: return "SSH_FXP_SYMLINK";
        case kFxpExtended: return "SSH_FXP_EXTENDED";
        default: return "unknown";
    }
}

std::string statusPacket(uint32_t id, uint32_t code, std::string_view message) {
    WireWriter w(kFxpStatus, 16 + message.size());
    w.u32(id);
    w.u32(code);
    w.str(message);
    w.str("en");
    return std::move(w).finish();
}

std::string okStatus(uint32_t id) { return statusPacket(id, kFxOk, "ok"); }

std::string errorStatus(uint32_t id, const base::Error& err) {
    uint32_t code = kFxFailure;
    if (err.is(base::kNotExist)) {
        code = kFxNoSuchFile;
    } else if (err.is(base::kPermission)) {
        code = kFxPermissionDenied;
    } else if (err.is(kUnsupported)) {
        code = kFxOpUnsupported;
    }
    return statusPacket(id, code, err.message());
}

std::string invalidHandle(uint32_t id) { return statusPacket(id, kFxFailure, "invalid handle"); }

void putU32(char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
}

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

base::Error errUnsupported() { return base::Error("operation unsupported", kUnsupported); }

OpenFlags Request::Pflags() const {
    return OpenFlags{
        .Read = (Flags & kOpenRead) != 0,
        .Write = (Flags & kOpenWrite) != 0,
        .Append = (Flags & kOpenAppend) != 0,
        .Creat = (Flags & kOpenCreate) != 0,
        .Trunc = (Flags & kOpenTruncate) != 0,
        .Excl = (Flags & kOpenExclusive) != 0,
    };
}

AttrFlags Request::AttributeFlags() const {
    return AttrFlags{
        .Size = (Attrs.Flags & kAttrSize) != 0,
        .UidGid = (Attrs.Flags & kAttrUidGid) != 0,
        .Permissions = (Attrs.Flags & kAttrPermissions) != 0,
        .Acmodtime = (Attrs.Flags & kAttrAcModTime) != 0,
    };
}

Server::Server(std::shared_ptr<RequestHandler> handler, std::shared_ptr<WorkerPool> pool, std::function<void()> wake,
               ServerOptions options)
    : handler_(std::move(handler)),
      pool_(std::move(pool)),
      wake_(std::move(wake)),
      opts_(std::move(options)),
      buffers_(kIdleBuffers) {}

Server::~Server() {
    std::unique_lock lock(mu_);
    if (!ending_) ending_ = true;
    // Nothing waits for the answers any more.
    aborted_ = true;
    logged_ = true;
    dropPendingLocked();
    maybeFinishLocked();
    tasksDone_.wait(lock, [this] { return tasksAlive_ == 0; });
}

// ---- transport side ----

size_t Server::Feed(std::span<const char> bytes) {
    size_t used = 0;
    while (used < bytes.size()) {
        {
            std::lock_guard lock(mu_);
            if (ending_) return bytes.size();
            // A new packet starts here: take it only with room in flight.
            if (headerLen_ == 0 && inFlight_ >= opts_.MaxInFlight) return used;
        }
        if (headerLen_ < 4) {
            size_t n = std::min<size_t>(4 - headerLen_, bytes.size() - used);
            std::copy_n(bytes.data() + used, n, header_ + headerLen_);
            headerLen_ += n;
            used += n;
            if (headerLen_ < 4) break;
            packetLen_ = 0;
            for (char c : header_) packetLen_ = (packetLen_ << 8) | static_cast<uint8_t>(c);
            if (packetLen_ == 0) {
                fail(base::Error("sftp: empty packet"));
                return bytes.size();
            }
            if (packetLen_ > opts_.MaxPacketLength) {
                fail(base::errorf("sftp: packet of %d bytes exceeds the limit of %d bytes", packetLen_,
                                  opts_.MaxPacketLength));
                return bytes.size();
            }
            packet_ = buffers_.Take(packetLen_);
        }
        size_t n = std::min<size_t>(packetLen_ - packet_.size(), bytes.size() - used);
        packet_.append(bytes.data() + used, n);
        used += n;
        if (packet_.size() == packetLen_) {
            headerLen_ = 0;
            dispatch(std::move(packet_));
            packet_ = std::string();
        }
    }
    return used;
}

void Server::EndInput() {
    std::lock_guard lock(mu_);
    if (ending_) return;
    ending_ = true;
    maybeFinishLocked();
}

bool Server::PopOutput(std::string& packet) {
    std::string used;
    {
        std::lock_guard lock(mu_);
        if (output_.empty()) return false;
        used.swap(packet);
        packet.swap(output_.front());
        output_.pop_front();
        --inFlight_;
    }
    buffers_.Give(std::move(used));
    return true;
}

bool Server::Done() const {
    std::lock_guard lock(mu_);
    return finished_ && output_.empty();
}

base::Error Server::Err() const {
    std::lock_guard lock(mu_);
    return err_;
}

void Server::fail(base::Error err) {
    bool first;
    {
        std::lock_guard lock(mu_);
        first = failLocked(err);
    }
    if (!first) return;
    base::logWarn("SFTP %s ended: %v", opts_.Label, err);
    std::lock_guard lock(mu_);
    logged_ = true;
    maybeFinishLocked();
}

bool Server::failLocked(base::Error err) {
    if (aborted_) return false;
    err_ = std::move(err);
    ending_ = true;
    aborted_ = true;
    dropPendingLocked();
    return true;
}

void Server::dropPendingLocked() {
    inFlight_ -= pending_.size();
    pending_.clear();
}

void Server::pushOutput(std::string packet) {
    bool wasEmpty;
    {
        std::lock_guard lock(mu_);
        ++inFlight_;  // a request answered at once
        wasEmpty = pushLocked(std::move(packet));
    }
    if (wasEmpty) wake_();
}

bool Server::pushLocked(std::string packet) {
    bool wasEmpty = output_.empty();
    output_.push_back(std::move(packet));
    return wasEmpty;
}

void Server::dispatch(std::string body) {
    WireReader r(body);
    uint8_t type = r.u8();
    if (!initialized_) {
        if (type != kFxpInit) {
            fail(base::errorf("sftp: the first packet must be SSH_FXP_INIT, not type %d", type));
            return;
        }
        // The client's version and extensions change nothing: this server
        // speaks version 3 only.
        initialized_ = true;
        WireWriter w(kFxpVersion);
        w.u32(kProtocolVersion);
        w.str(kLimitsExtension);
        w.str("1");
        pushOutput(std::move(w).finish());
        return;
    }
    if (type == kFxpInit) {
        fail(base::Error("sftp: SSH_FXP_INIT received twice"));
        return;
    }
    Op op;
    op.type = type;
    op.id = r.u32();
    switch (type) {
        case kFxpOpen:
            op.path = r.str();
            op.pflags = r.u32();
            op.attrs = r.attrs();
            break;
        case kFxpClose:
        case kFxpFstat:
        case kFxpReaddir:
            op.handle = r.str();
            break;
        case kFxpRead:
            op.kind = Kind::Read;
            op.handle = r.str();
            op.offset = r.u64();
            op.length = r.u32();
            break;
        case kFxpWrite: {
            op.kind = Kind::Write;
            op.handle = r.str();
            op.offset = r.u64();
            std::string_view data = r.str();
            op.dataPos = static_cast<size_t>(data.data() - body.data());
            op.dataLen = data.size();
            break;
        }
        case kFxpLstat:
        case kFxpStat:
        case kFxpOpendir:
        case kFxpRemove:
        case kFxpRmdir:
        case kFxpReadlink:
            op.path = r.str();
            break;
        case kFxpSetstat:
        case kFxpMkdir:
            op.path = r.str();
            op.attrs = r.attrs();
            break;
        case kFxpFsetstat:
            op.handle = r.str();
            op.attrs = r.attrs();
            break;
        case kFxpRename:
            op.path = r.str();
            op.target = r.str();
            break;
        case kFxpSymlink:
            // Clients send the link's target first and the new link's path
            // second.
            op.target = r.str();
            op.path = r.str();
            break;
        case kFxpRealpath: {
            std::string_view path = r.str();
            if (!r.ok()) break;
            pushOutput(realPath(op.id, path));
            return;
        }
        case kFxpExtended: {
            std::string_view name = r.str();
            if (!r.ok()) break;
            pushOutput(name == kLimitsExtension ? limits(op.id)
                                                : statusPacket(op.id, kFxOpUnsupported, "unsupported extension"));
            return;
        }
        default:
            if (!r.ok()) break;
            pushOutput(statusPacket(op.id, kFxOpUnsupported, "unsupported request"));
            return;
    }
    if (!r.ok()) {
        fail(base::errorf("sftp: malformed %s packet of %d bytes", packetName(type), body.size()));
        return;
    }
    // A NUL would cut the name short in every system call below.
    if (hasNul(op.path) || hasNul(op.target)) {
        pushOutput(statusPacket(op.id, kFxBadMessage, "path contains a NUL byte"));
        return;
    }
    op.body = std::move(body);
    std::lock_guard lock(mu_);
    if (ending_) return;
    ++inFlight_;
    pending_.push_back(std::move(op));
    scheduleLocked();
}

// ---- scheduling ----

void Server::scheduleLocked() {
    if (aborted_) return;
    // Handles with an earlier request still waiting: later requests of the
    // same handle must wait behind it.
    std::vector<const std::string*> waiting;
    auto isWaiting = [&](const std::string& h) {
        return std::any_of(waiting.begin(), waiting.end(), [&](const std::string* w) { return *w == h; });
    };
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (static_cast<size_t>(running_) >= opts_.MaxConcurrent || controlRunning_) return;
        Op& op = *it;
        if (op.kind == Kind::Control) {
            if (it == pending_.begin() && running_ == 0) {
                Op started = std::move(op);
                pending_.erase(it);
                startLocked(std::move(started));
            }
            return;
        }
        Lane& lane = lanes_[op.handle];
        bool free = !lane.writing && !isWaiting(op.handle) && (op.kind == Kind::Read || lane.reads == 0);
        if (!free) {
            if (lane.reads == 0 && !lane.writing) lanes_.erase(op.handle);
            waiting.push_back(&op.handle);
            ++it;
            continue;
        }
        Op started = std::move(op);
        it = pending_.erase(it);
        // erase() may have moved the handle strings the waiting list points at.
        waiting.clear();
        for (auto w = pending_.begin(); w != it; ++w) waiting.push_back(&w->handle);
        startLocked(std::move(started));
    }
}

void Server::startLocked(Op op) {
    ++running_;
    ++tasksAlive_;
    if (op.kind == Kind::Control) {
        controlRunning_ = true;
    } else if (op.kind == Kind::Read) {
        ++lanes_[op.handle].reads;
    } else {
        lanes_[op.handle].writing = true;
    }
    auto shared = std::make_shared<Op>(std::move(op));
    pool_->Submit([this, shared] { run(*shared); });
}

void Server::run(Op& op) {
    std::string reply;
    base::Error crash;
    try {
        reply = execute(op);
    } catch (const std::exception& e) {
        crash = base::errorf("sftp: %s request failed unexpectedly: %s", packetName(op.type), e.what());
    } catch (...) {
        crash = base::errorf("sftp: %s request failed unexpectedly", packetName(op.type));
    }
    bool wake = false;
    {
        std::lock_guard lock(mu_);
        --running_;
        if (op.kind == Kind::Control) {
            controlRunning_ = false;
        } else {
            Lane& lane = lanes_[op.handle];
            if (op.kind == Kind::Read) {
                --lane.reads;
            } else {
                lane.writing = false;
            }
            if (lane.reads == 0 && !lane.writing) lanes_.erase(op.handle);
        }
        if (crash) {
            // The request goes unanswered: the channel ends instead.
            --inFlight_;
            if (!failLocked(crash)) crash = base::Error();
        } else {
            wake = pushLocked(std::move(reply));
        }
        scheduleLocked();
        maybeFinishLocked();
    }
    if (crash) {
        base::logError("SFTP %s ended: %v", opts_.Label, crash);
        std::lock_guard lock(mu_);
        logged_ = true;
        maybeFinishLocked();
    }
    if (wake) wake_();
    buffers_.Give(std::move(op.body));
    taskExited();
}

void Server::maybeFinishLocked() {
    if (!ending_ || finishing_ || running_ > 0 || !pending_.empty()) return;
    // The line telling why the channel ended comes before its end.
    if (err_ && !logged_) return;
    finishing_ = true;
    ++tasksAlive_;
    pool_->Submit([this] { finish(); });
}

void Server::finish() {
    std::map<std::string, std::shared_ptr<OpenHandle>> left;
    {
        std::lock_guard lock(mu_);
        left.swap(handles_);
    }
    try {
        handler_->InputEnded();
        for (auto& [id, h] : left) {
            if (h->reader) (void)h->reader->Close();
            if (h->writer) (void)h->writer->Close();
        }
    } catch (const std::exception& e) {
        base::logError("SFTP %s: closing the open files failed unexpectedly: %s", opts_.Label, e.what());
    } catch (...) {
        base::logError("SFTP %s: closing the open files failed unexpectedly", opts_.Label);
    }
    left.clear();
    {
        std::lock_guard lock(mu_);
        finished_ = true;
    }
    wake_();
    taskExited();
}

void Server::taskExited() {
    // Notifying under the lock: the destructor may run as soon as it sees
    // the count reach zero.
    std::lock_guard lock(mu_);
    if (--tasksAlive_ == 0) tasksDone_.notify_all();
}

// ---- requests ----

std::string Server::execute(Op& op) {
    switch (op.type) {
        case kFxpOpen: return open(op);
        case kFxpClose: return close(op);
        case kFxpRead: return read(op);
        case kFxpWrite: return write(op);
        case kFxpOpendir: return openDir(op);
        case kFxpReaddir: return readDir(op);
        case kFxpStat: return stat(op, "Stat", op.path);
        case kFxpLstat: return stat(op, "Lstat", op.path);
        case kFxpFstat: {
            auto h = findHandle(op.handle);
            if (!h) return invalidHandle(op.id);
            return stat(op, "Stat", h->path);
        }
        case kFxpSetstat: return command(op, "Setstat", op.path);
        case kFxpFsetstat: {
            auto h = findHandle(op.handle);
            if (!h) return invalidHandle(op.id);
            return command(op, "Setstat", h->path);
        }
        case kFxpRemove: return command(op, "Remove", op.path);
        case kFxpMkdir: return command(op, "Mkdir", op.path);
        case kFxpRmdir: return command(op, "Rmdir", op.path);
        case kFxpRename: return command(op, "Rename", op.path);
        case kFxpSymlink: return command(op, "Symlink", op.path);
        case kFxpReadlink: return readLink(op);
        default: return statusPacket(op.id, kFxOpUnsupported, "unsupported request");
    }
}

std::shared_ptr<Server::OpenHandle> Server::findHandle(const std::string& handle) {
    std::lock_guard lock(mu_);
    auto it = handles_.find(handle);
    return it == handles_.end() ? nullptr : it->second;
}

base::Result<std::string> Server::addHandle(std::shared_ptr<OpenHandle> handle) {
    std::lock_guard lock(mu_);
    std::string id = std::to_string(++handleCounter_);
    handles_.emplace(id, std::move(handle));
    return id;
}

std::string Server::open(Op& op) {
    {
        std::lock_guard lock(mu_);
        if (handles_.size() >= opts_.MaxHandles) return statusPacket(op.id, kFxFailure, "too many open handles");
    }
    Request req{.Method = "", .Filepath = op.path, .Target = "", .Flags = op.pflags, .Attrs = op.attrs};
    auto h = std::make_shared<OpenHandle>();
    h->path = op.path;
    if (op.pflags & kOpenWrite) {
        req.Method = (op.pflags & kOpenRead) ? "Open" : "Put";
        auto writer = handler_->Filewrite(req);
        if (!writer) return errorStatus(op.id, writer.error());
        h->writer = std::move(*writer);
    } else {
        req.Method = "Get";
        auto reader = handler_->Fileread(req);
        if (!reader) return errorStatus(op.id, reader.error());
        h->reader = std::move(*reader);
    }
    std::string id = *addHandle(std::move(h));
    WireWriter w(kFxpHandle);
    w.u32(op.id);
    w.str(id);
    return std::move(w).finish();
}

std::string Server::close(Op& op) {
    std::shared_ptr<OpenHandle> h;
    {
        std::lock_guard lock(mu_);
        auto it = handles_.find(op.handle);
        if (it == handles_.end()) return invalidHandle(op.id);
        h = std::move(it->second);
        handles_.erase(it);
    }
    base::Error err;
    if (h->reader) err = h->reader->Close();
    if (h->writer) err = h->writer->Close();
    return err ? errorStatus(op.id, err) : okStatus(op.id);
}

std::string Server::read(Op& op) {
    auto h = findHandle(op.handle);
    if (!h || h->lister) return invalidHandle(op.id);
    ReaderAt* reader = h->reader.get();
    // A file opened for reading and writing reads through its writer when
    // the handler's writer can read.
    if (!reader) reader = dynamic_cast<ReaderAt*>(h->writer.get());
    if (!reader) return statusPacket(op.id, kFxFailure, "handle not open for reading");
    // No file reaches past the largest signed offset.
    if (op.offset > static_cast<uint64_t>(INT64_MAX)) return statusPacket(op.id, kFxEof, "end of file");
    size_t want = std::min<size_t>(op.length, opts_.MaxReadLength);
    constexpr size_t kHeader = 4 + 1 + 4 + 4;  // length, type, id, data length
    std::string reply = buffers_.Take(kHeader + want);
    base::Result<size_t> got = size_t{0};
    std::exception_ptr thrown;
    // Read straight into the reply, leaving room for its header.
    reply.resize_and_overwrite(kHeader + want, [&](char* p, size_t) -> size_t {
        try {
            if (want > 0) got = reader->ReadAt(std::span<char>(p + kHeader, want), static_cast<int64_t>(op.offset));
        } catch (...) {
            thrown = std::current_exception();
            return 0;
        }
        if (!got || (want > 0 && *got == 0)) return 0;
        size_t n = std::min(*got, want);
        putU32(p, static_cast<uint32_t>(kHeader - 4 + n));
        p[4] = static_cast<char>(kFxpData);
        putU32(p + 5, op.id);
        putU32(p + 9, static_cast<uint32_t>(n));
        return kHeader + n;
    });
    if (thrown) std::rethrow_exception(thrown);
    if (!reply.empty()) return reply;
    buffers_.Give(std::move(reply));
    if (!got) return errorStatus(op.id, got.error());
    return statusPacket(op.id, kFxEof, "end of file");
}

std::string Server::write(Op& op) {
    auto h = findHandle(op.handle);
    if (!h || h->lister) return invalidHandle(op.id);
    if (!h->writer) return statusPacket(op.id, kFxFailure, "handle not open for writing");
    if (op.offset > static_cast<uint64_t>(INT64_MAX)) return statusPacket(op.id, kFxFailure, "offset out of range");
    std::string_view data(op.body.data() + op.dataPos, op.dataLen);
    base::WriteOutcome out = h->writer->WriteAt(data, static_cast<int64_t>(op.offset));
    if (out.error) return errorStatus(op.id, out.error);
    if (out.written < data.size()) return statusPacket(op.id, kFxFailure, "short write");
    return okStatus(op.id);
}

std::string Server::openDir(Op& op) {
    {
        std::lock_guard lock(mu_);
        if (handles_.size() >= opts_.MaxHandles) return statusPacket(op.id, kFxFailure, "too many open handles");
    }
    auto lister = handler_->Filelist(Request{.Method = "List", .Filepath = op.path});
    if (!lister) return errorStatus(op.id, lister.error());
    auto h = std::make_shared<OpenHandle>();
    h->path = op.path;
    h->lister = std::move(*lister);
    std::string id = *addHandle(std::move(h));
    WireWriter w(kFxpHandle);
    w.u32(op.id);
    w.str(id);
    return std::move(w).finish();
}

std::string Server::readDir(Op& op) {
    auto h = findHandle(op.handle);
    if (!h || !h->lister) return invalidHandle(op.id);
    std::vector<FileInfo> page(kListPage);
    auto got = h->lister->ListAt(page, h->listOffset);
    if (!got) return errorStatus(op.id, got.error());
    size_t count = std::min(got->Count, page.size());
    if (count == 0) return statusPacket(op.id, kFxEof, "end of directory");
    base::TimePoint now = base::now();
    WireWriter w(kFxpName, 4096);
    w.u32(op.id);
    w.u32(0);  // the count, set below
    size_t sent = 0;
    for (; sent < count; ++sent) {
        const FileInfo& info = page[sent];
        std::string line = longName(info, now);
        size_t entrySize = 4 + info.Name.size() + 4 + line.size() + WireWriter::kFileAttrsSize;
        // Always at least one entry; then only as many as keep the reply
        // within the read limit.
        if (sent > 0 && w.size() + entrySize > opts_.MaxReadLength) break;
        w.str(info.Name);
        w.str(line);
        w.attrs(info);
    }
    w.patchU32(kNameCountPos, static_cast<uint32_t>(sent));
    h->listOffset += static_cast<int64_t>(sent);
    return std::move(w).finish();
}

std::string Server::stat(Op& op, const char* method, const std::string& path) {
    auto lister = handler_->Filelist(Request{.Method = method, .Filepath = path});
    if (!lister) return errorStatus(op.id, lister.error());
    FileInfo info;
    auto got = (*lister)->ListAt(std::span<FileInfo>(&info, 1), 0);
    if (!got) return errorStatus(op.id, got.error());
    if (got->Count == 0) return statusPacket(op.id, kFxNoSuchFile, "file does not exist");
    WireWriter w(kFxpAttrs, 48);
    w.u32(op.id);
    w.attrs(info);
    return std::move(w).finish();
}

std::string Server::command(Op& op, const char* method, const std::string& path) {
    base::Error err = handler_->Filecmd(
        Request{.Method = method, .Filepath = path, .Target = op.target, .Flags = 0, .Attrs = op.attrs});
    return err ? errorStatus(op.id, err) : okStatus(op.id);
}

std::string Server::readLink(Op& op) {
    base::Error err = handler_->Filecmd(Request{.Method = "Readlink", .Filepath = op.path});
    if (err) return errorStatus(op.id, err);
    // A command answers with an error only; it cannot name a link's target.
    return statusPacket(op.id, kFxOpUnsupported, "reading links is not supported");
}

std::string Server::realPath(uint32_t id, std::string_view path) const {
    std::string clean = base::cleanAbsolutePath(path);
    WireWriter w(kFxpName, 32 + 2 * clean.size());
    w.u32(id);
    w.u32(1);
    w.str(clean);
    w.str(clean);
    w.u32(0);  // no attributes
    return std::move(w).finish();
}

std::string Server::limits(uint32_t id) const {
    WireWriter w(kFxpExtendedReply, 40);
    w.u32(id);
    w.u64(opts_.MaxPacketLength);
    w.u64(opts_.MaxReadLength);
    w.u64(opts_.MaxReadLength);
    w.u64(opts_.MaxHandles);
    return std::move(w).finish();
}

}  // namespace tessaline::sftp
