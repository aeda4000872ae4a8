#include "sftp/wire.hpp"

#include <sys/stat.h>

#include <chrono>
#include <ctime>

#include "base/format.hpp"
#include "sftp/protocol.hpp"

namespace tessaline::sftp {

bool WireReader::need(size_t n) {
    if (!ok_ || data_.size() - pos_ < n) {
        ok_ = false;
        return false;
    }
    return true;
}

uint8_t WireReader::u8() {
    if (!need(1)) return 0;
    return static_cast<uint8_t>(data_[pos_++]);
}

uint32_t WireReader::u32() {
    if (!need(4)) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(data_[pos_++]);
    return v;
}

uint64_t WireReader::u64() {
    if (!need(8)) return 0;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(data_[pos_++]);
    return v;
}

std::string_view WireReader::str() {
    uint32_t n = u32();
    if (!need(n)) return {};
    std::string_view s = data_.substr(pos_, n);
    pos_ += n;
    return s;
}

FileAttrs WireReader::attrs() {
    FileAttrs a;
    a.Flags = u32();
    if (a.Flags & kAttrSize) a.Size = u64();
    if (a.Flags & kAttrUidGid) {
        a.Uid = u32();
        a.Gid = u32();
    }
    if (a.Flags & kAttrPermissions) a.Permissions = u32();
    if (a.Flags & kAttrAcModTime) {
        a.Atime = u32();
        a.Mtime = u32();
    }
    if (a.Flags & kAttrExtended) {
        uint32_t count = u32();
        // Every pair takes at least 8 bytes, so a forged count runs out of
        // data long before it could exhaust memory.
        for (uint32_t i = 0; i < count && ok_; ++i) {
            std::string_view type = str();
            std::string_view data = str();
            if (ok_) a.Extended.emplace_back(std::string(type), std::string(data));
        }
    }
    return a;
}

WireWriter::WireWriter(uint8_t type, size_t reserve) {
    buf_.reserve(reserve + 5);
    buf_.append(4, '\0');
    buf_.push_back(static_cast<char>(type));
}

void WireWriter::u8(uint8_t v) { buf_.push_back(static_cast<char>(v)); }

void WireWriter::u32(uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) buf_.push_back(static_cast<char>((v >> shift) & 0xff));
}

void WireWriter::u64(uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) buf_.push_back(static_cast<char>((v >> shift) & 0xff));
}

void WireWriter::str(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    buf_.append(s);
}

namespace {

uint32_t unixSeconds(base::TimePoint t) {
    int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    if (secs < 0) return 0;
    if (secs > int64_t{UINT32_MAX}) return UINT32_MAX;
    return static_cast<uint32_t>(secs);
}

}  // namespace

void WireWriter::attrs(const FileInfo& info) {
    u32(kAttrSize | kAttrUidGid | kAttrPermissions | kAttrAcModTime);
    u64(info.Size < 0 ? 0 : static_cast<uint64_t>(info.Size));
    u32(info.Uid);
    u32(info.Gid);
    u32(info.Mode);
    // Only the modification time is kept; it stands for the access time too.
    uint32_t mtime = unixSeconds(info.ModTime);
    u32(mtime);
    u32(mtime);
}

void WireWriter::patchU32(size_t pos, uint32_t v) {
    for (int i = 0; i < 4; ++i) buf_[pos + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
}

std::string WireWriter::finish() && {
    patchU32(0, static_cast<uint32_t>(buf_.size() - 4));
    return std::move(buf_);
}

namespace {

char typeLetter(uint32_t mode) {
    switch (mode & S_IFMT) {
        case S_IFDIR: return 'd';
        case S_IFLNK: return 'l';
        case S_IFCHR: return 'c';
        case S_IFBLK: return 'b';
        case S_IFIFO: return 'p';
        case S_IFSOCK: return 's';
        default: return '-';
    }
}

std::string permissionText(uint32_t mode) {
    std::string s(10, '-');
    s[0] = typeLetter(mode);
    const char letters[] = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) {
        if (mode & (0400u >> i)) s[1 + i] = letters[i];
    }
    if (mode & S_ISUID) s[3] = (mode & S_IXUSR) ? 's' : 'S';
    if (mode & S_ISGID) s[6] = (mode & S_IXGRP) ? 's' : 'S';
    if (mode & S_ISVTX) s[9] = (mode & S_IXOTH) ? 't' : 'T';
    return s;
}

}  // namespace

std::string longName(const FileInfo& info, base::TimePoint now) {
    std::time_t mtime = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(info.ModTime));
    std::tm local{};
    localtime_r(&mtime, &local);
    // Like ls: the time of day for the last half year, the year otherwise.
    const auto halfYear = std::chrono::hours(24 * 182);
    bool recent = info.ModTime <= now + std::chrono::hours(1) && now - info.ModTime < halfYear;
    char when[32];
    std::strftime(when, sizeof when, recent ? "%b %e %H:%M" : "%b %e  %Y", &local);
    return base::format("%s    1 %-8d %-8d %8d %s %s", permissionText(info.Mode), info.Uid, info.Gid,
                        info.Size, when, info.Name);
}

}  // namespace tessaline::sftp
