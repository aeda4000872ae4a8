// Uploads and downloads through a LocalFS.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "api/stats.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/syserr.hpp"
#include "events/event.hpp"
#include "events/stream.hpp"
#include "filesystem/confined.hpp"
#include "filesystem/copybuffer.hpp"
#include "filesystem/localfs.hpp"
#include "filesystem/sandbox.hpp"

namespace tessaline::filesystem {
namespace {

base::Error errTooLarge() { return base::Error("upload exceeds max size limit"); }
base::Error errNegativeOffset() { return base::Error("negative offset"); }

struct CopyOutcome {
    int64_t written = 0;
    bool tooLarge = false;
    base::Error error;
};

// Copies `source` into `file` from `offset` on through a pooled buffer. With
// a limit, a chunk that would take the file past it is refused before any of
// its bytes are written.
CopyOutcome copyLimited(File& file, ByteSource& source, int64_t offset, int64_t maxBytes) {
    CopyBuffer buffer;
    CopyOutcome out;
    for (;;) {
        ByteSource::Chunk chunk = source.Read(buffer.span());
        if (chunk.n > 0) {
            const auto n = static_cast<int64_t>(chunk.n);
            if (maxBytes > 0 && (offset > maxBytes || n > maxBytes - offset)) {
                out.tooLarge = true;
                return out;
            }
            const base::WriteOutcome wrote = file.WriteAt(std::string_view(buffer.span().data(), chunk.n), offset);
            out.written += static_cast<int64_t>(wrote.written);
            if (wrote.error) {
                out.error = wrote.error;
                return out;
            }
            offset += n;
        }
        if (chunk.end) return out;
        if (chunk.error) {
            out.error = chunk.error;
            return out;
        }
    }
}

}  // namespace

// --- Replacement ---

Replacement::Replacement(LocalFS l_, FilePtr f_, std::string path_, std::string dst_, Fd folder_)
    : l(std::move(l_)), f(std::move(f_)), path(std::move(path_)), dst(std::move(dst_)), folder(std::move(folder_)) {}

Replacement::Replacement(Replacement&& other) noexcept
    : l(std::move(other.l)),
      f(std::move(other.f)),
      path(std::move(other.path)),
      dst(std::move(other.dst)),
      folder(std::move(other.folder)),
      done(std::exchange(other.done, true)) {}

Replacement& Replacement::operator=(Replacement&& other) noexcept {
    if (this != &other) {
        KeepPartial();
        l = std::move(other.l);
        f = std::move(other.f);
        path = std::move(other.path);
        dst = std::move(other.dst);
        folder = std::move(other.folder);
        done = std::exchange(other.done, true);
    }
    return *this;
}

Replacement::~Replacement() { KeepPartial(); }

void Replacement::removeWritten() {
    if (dst.empty()) {
        l.removeQuietly(path);
        return;
    }
    const std::string name(splitParent(path).second);
    if (::unlinkat(folder.get(), name.c_str(), 0) == 0) return;
    const int err = errno;
    if (err != ENOENT) base::logWarn("user %q could not remove %q: %v", l.GetUser(), path, base::errnoError(err));
}

base::Error Replacement::Commit() {
    if (done) return {};
    done = true;
    if (base::Error err = f->Close()) {
        removeWritten();
        return err;
    }
    if (dst.empty()) return {};
    const std::string from(splitParent(path).second);
    const std::string to(splitParent(dst).second);
    if (::renameat(folder.get(), from.c_str(), folder.get(), to.c_str()) != 0) {
        const base::Error err = base::errnoError(errno);
        removeWritten();
        return err;
    }
    return {};
}

void Replacement::Discard() {
    if (done) return;
    done = true;
    (void)f->Close();
    removeWritten();
}

void Replacement::KeepPartial() {
    if (done) return;
    if (!dst.empty()) {
        Discard();
        return;
    }
    done = true;
    (void)f->Close();
}

base::Result<Replacement> LocalFS::OpenReplace(std::string_view clientPath) const {
    auto rel = resolvePath(clientPath);
    if (!rel) return base::fail(rel.error());
    auto home = HomeDir::open(root);
    if (!home) return base::fail(home.error());

    std::optional<Fd> folder;
    if (*rel != ".") {
        auto parent = home->openParent(*rel);
        struct stat st {};
        if (parent &&
            ::fstatat(parent->get(), std::string(splitParent(*rel).second).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode))
            folder = std::move(*parent);
    }
    if (!folder) {
        // Nothing to protect: a new file (or whatever is there, which then
        // fails or, for a link inside the home, is written through) is
        // written in place.
        auto fd = home->openFile(*rel, O_WRONLY | O_CREAT | O_TRUNC, kUploadMode);
        if (!fd) return base::fail(fd.error());
        auto file = std::make_shared<filesystem::File>(fd->release(), entryName(root, *rel));
        return Replacement(*this, std::move(file), *rel, "", Fd());
    }

    if (auto err = Ensure("delete")) return base::fail(err);
    const std::string name = std::string(kTempPrefix) + base::hexEncode(base::randomBytes(8));
    const int fd = ::openat(folder->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kUploadMode);
    if (fd < 0) return base::fail(base::errnoError(errno));
    const std::string_view dir = splitParent(*rel).first;
    std::string staging = dir == "." ? name : std::string(dir) + "/" + name;
    auto file = std::make_shared<filesystem::File>(fd, name);
    return Replacement(*this, std::move(file), std::move(staging), *rel, std::move(*folder));
}

// --- Stream uploads ---

UploadOutcome LocalFS::WriteAt(std::string_view path, ByteSource& source, int64_t offset) const {
    UploadOutcome out = writeAt(path, source, offset);
    if (out.error) RecordFailure("upload", path, out.error);
    return out;
}

UploadOutcome LocalFS::writeAt(std::string_view path, ByteSource& source, int64_t offset) const {
    if (auto err = Ensure("write")) return {0, err};
    if (offset < 0) return {0, errNegativeOffset()};
    if (maxBytes > 0 && offset > maxBytes) return {0, errTooLarge()};

    std::optional<Replacement> replacement;
    FilePtr file;
    if (offset > 0) {
        auto opened = OpenFile(path, O_WRONLY | O_CREAT, kUploadMode);
        if (!opened) return {0, opened.error()};
        file = std::move(*opened);
    } else {
        auto opened = OpenReplace(path);
        if (!opened) return {0, opened.error()};
        replacement.emplace(std::move(*opened));
        file = replacement->File();
    }
    auto abandon = [&](base::Error err) -> UploadOutcome {
        if (replacement) {
            replacement->Discard();
        } else {
            (void)file->Close();
        }
        return {0, std::move(err)};
    };

    auto info = file->Stat();
    if (!info) return abandon(info.error());
    if (info->IsDir()) return abandon(base::Error("is a directory"));
    const int64_t oldSize = info->Size;
    // Writing inside the existing content destroys part of it.
    if (offset > 0 && offset < oldSize && !perms.Delete) return abandon(errPermissionDenied("delete"));
    // A file already over the limit can be neither resumed nor appended to.
    if (maxBytes > 0 && std::max(oldSize, offset) > maxBytes) return abandon(errTooLarge());

    const CopyOutcome copied = copyLimited(*file, source, offset, maxBytes);
    if (copied.tooLarge) {
        if (replacement) {
            replacement->Discard();
        } else {
            if (base::Error err = file->Truncate(oldSize))
                base::logWarn("user %q could not roll back oversized upload %q: %v", user, path, err);
            (void)file->Close();
        }
        return {0, errTooLarge()};
    }
    if (copied.error) {
        if (!replacement) {
            (void)file->Close();  // what arrived stays
        } else if (!replacement->IsNew() || copied.written == 0) {
            replacement->Discard();
        } else {
            replacement->KeepPartial();
        }
        return {copied.written, copied.error};
    }

    if (base::Error err = replacement ? replacement->Commit() : file->Close()) return {copied.written, err};
    base::logInfo("user %q uploaded %q (%d bytes)", user, path, copied.written);
    publish(events::kUpload, path, "", copied.written);
    return {copied.written, {}};
}

base::Result<int64_t> LocalFS::AppendOffset(std::string_view path) const {
    if (auto err = Ensure("write")) return base::fail(err);
    auto rel = resolvePath(path);
    if (!rel) return base::fail(rel.error());
    auto home = HomeDir::open(root);
    if (!home) return base::fail(home.error());
    auto fd = home->openBeneath(*rel, O_PATH);
    if (!fd) {
        if (fd.error().is(base::kNotExist)) return 0;
        return base::fail(fd.error());
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return base::fail(base::errnoError(errno));
    if (S_ISDIR(st.st_mode)) return base::fail(base::Error("is a directory"));
    return static_cast<int64_t>(st.st_size);
}

// --- Positional uploads ---

LimitedWriterAt::LimitedWriterAt(FilePtr f_, int64_t startSize, int64_t max_)
    : f(std::move(f_)), written(startSize), max(max_) {}

std::unique_ptr<LimitedWriterAt> NewLimitedWriterAt(FilePtr f, int64_t startSize, int64_t max) {
    return std::make_unique<LimitedWriterAt>(std::move(f), startSize, max);
}

base::WriteOutcome LimitedWriterAt::WriteAt(std::string_view data, int64_t offset) {
    std::lock_guard lock(mu);
    base::WriteOutcome out;
    const auto length = static_cast<int64_t>(data.size());
    if (!exceeded && offset >= 0 && (max <= 0 || (offset <= max && max - offset >= length))) {
        out = f->WriteAt(data, offset);
        const int64_t end = offset + static_cast<int64_t>(out.written);
        if (out.written > 0 && end > written) written = end;
        return out;
    }
    // Once refused, the upload is over: later writes cannot make it whole.
    exceeded = true;
    out.error = errTooLarge();
    return out;
}

bool LimitedWriterAt::Exceeded() const {
    std::lock_guard lock(mu);
    return exceeded;
}

int64_t LimitedWriterAt::Written() const {
    std::lock_guard lock(mu);
    return written;
}

base::Error LimitedWriterAt::Close() { return f->Close(); }

void LocalFS::RecordUploadBytes(std::string_view path, int64_t finalSize, int64_t sent) const {
    base::logInfo("user %q uploaded %q (%d bytes, %d sent)", user, path, finalSize, sent);
    events::Event event;
    event.Type = events::kUpload;
    event.User = user;
    event.Path = path;
    event.Size = finalSize;
    event.Protocol = protocol;
    event.Timestamp = base::now();
    const base::TimePoint at = event.Timestamp;
    events::Publish(std::move(event));
    // Statistics count the traffic; triggers see the file's size.
    api::RecordEvent(events::kUpload, user, path, "", sent, protocol, at, ip, session);
}

void LocalFS::RecordUpload(std::string_view path, int64_t size) const { RecordUploadBytes(path, size, size); }

// --- Downloads ---

base::Result<OpenedDownload> LocalFS::OpenReader(std::string_view path, int64_t offset) const {
    auto opened = openReader(path, offset, false);
    if (!opened) RecordFailure("download", path, opened.error());
    return opened;
}

base::Result<OpenedDownload> LocalFS::OpenReaderNow(std::string_view path, int64_t offset) const {
    return openReader(path, offset, true);
}

base::Result<OpenedDownload> LocalFS::openReader(std::string_view path, int64_t offset, bool cachedOnly) const {
    if (auto err = Ensure("read")) return base::fail(err);
    if (offset < 0) return base::fail(errNegativeOffset());
    auto file = openFile(path, O_RDONLY, 0, cachedOnly);
    if (!file) return base::fail(file.error());
    auto fail = [&](base::Error err) -> base::Result<OpenedDownload> {
        (void)(*file)->Close();
        return base::fail(std::move(err));
    };
    auto info = (*file)->Stat();
    if (!info) return fail(info.error());
    if (info->IsDir()) return fail(base::Error("is a directory"));
    if (offset > info->Size) return fail(base::Error("offset past end of file"));
    if (offset > 0) {
        if (base::Error err = (*file)->Seek(offset)) return fail(err);
    }
    return OpenedDownload{NewDownload(std::move(*file), *this, std::string(path), info->Size - offset), info->Size};
}

Download::Download(FilePtr f_, LocalFS l_, std::string rel_, int64_t want_)
    : f(std::move(f_)), l(std::move(l_)), rel(std::move(rel_)), want(want_) {}

std::unique_ptr<Download> NewDownload(FilePtr f, const LocalFS& l, std::string rel, int64_t want) {
    return std::make_unique<Download>(std::move(f), l, std::move(rel), want);
}

Download::~Download() {
    if (!decided.test()) (void)Close();
}

base::Result<size_t> Download::Read(std::span<char> buffer) {
    auto got = f->Read(buffer);
    if (got && *got > 0) n.fetch_add(static_cast<int64_t>(*got), std::memory_order_relaxed);
    return got;
}

base::Result<size_t> Download::ReadNow(std::span<char> buffer) {
    auto got = f->ReadNow(buffer);
    if (got && *got > 0) n.fetch_add(static_cast<int64_t>(*got), std::memory_order_relaxed);
    return got;
}

base::Result<size_t> Download::ReadAt(std::span<char> buffer, int64_t offset) {
    usedAt.store(true, std::memory_order_relaxed);
    if (offset < 0) return base::fail(errNegativeOffset());
    auto got = f->ReadAt(buffer, offset);
    if (got && *got > 0) {
        n.fetch_add(static_cast<int64_t>(*got), std::memory_order_relaxed);
        const int64_t end = offset + static_cast<int64_t>(*got);
        int64_t seen = maxEnd.load(std::memory_order_relaxed);
        while (end > seen && !maxEnd.compare_exchange_weak(seen, end, std::memory_order_relaxed)) {
        }
    }
    return got;
}

base::Error Download::Close() {
    base::Error err = f->Close();
    if (decided.test_and_set()) return err;
    const int64_t delivered = n.load();
    // Positional readers may skip ranges, so counting bytes is not enough:
    // the last range must have been read as well.
    const bool complete = usedAt.load() && want > 0 ? delivered >= want && maxEnd.load() >= want : delivered >= want;
    if (complete) {
        base::logInfo("user %q downloaded %q (%d bytes)", l.GetUser(), rel, delivered);
        l.Publish(events::kDownload, rel, delivered);
    } else {
        base::logInfo("user %q download of %q stopped after %d of %d bytes", l.GetUser(), rel, delivered, want);
    }
    return err;
}

}  // namespace tessaline::filesystem
