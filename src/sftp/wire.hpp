// Reading and writing the fields of SFTP packets: big-endian integers and
// length-prefixed strings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sftp/request.hpp"

namespace tessaline::sftp {

// Reads fields from a packet body. A read past the end marks the reader
// failed and returns zero values; callers check ok() once at the end.
class WireReader {
public:
    explicit WireReader(std::string_view data) : data_(data) {}

    uint8_t u8();
    uint32_t u32();
    uint64_t u64();
    std::string_view str();
    FileAttrs attrs();

    bool ok() const { return ok_; }
    // Bytes consumed so far.
    size_t position() const { return pos_; }

private:
    bool need(size_t n);

    std::string_view data_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// Builds one packet: the 4-byte length is filled in by finish().
class WireWriter {
public:
    explicit WireWriter(uint8_t type, size_t reserve = 64);

    void u8(uint8_t v);
    void u32(uint32_t v);
    void u64(uint64_t v);
    void str(std::string_view s);
    // Size, owner, permissions and times: kFileAttrsSize bytes.
    void attrs(const FileInfo& info);
    static constexpr size_t kFileAttrsSize = 4 + 8 + 4 + 4 + 4 + 4 + 4;
    // Overwrites 4 bytes written earlier, counting from the packet's start.
    void patchU32(size_t pos, uint32_t v);
    // The bytes written so far, the length field included.
    size_t size() const { return buf_.size(); }
    std::string finish() &&;

private:
    std::string buf_;
};

// The "ls -l" style line of a listing entry.
std::string longName(const FileInfo& info, base::TimePoint now);

}  // namespace tessaline::sftp
