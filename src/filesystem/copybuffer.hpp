// The process-wide pool of upload copy buffers.
#pragma once

#include <memory>
#include <span>

namespace tessaline::filesystem {

// A buffer of kCopyBufferSize bytes, taken from the pool and given back when
// it goes out of scope, so a transfer allocates nothing per chunk and busy
// servers reuse the same few buffers.
class CopyBuffer {
public:
    CopyBuffer();
    ~CopyBuffer();
    CopyBuffer(const CopyBuffer&) = delete;
    CopyBuffer& operator=(const CopyBuffer&) = delete;

    std::span<char> span();

private:
    std::unique_ptr<char[]> data_;
};

}  // namespace tessaline::filesystem
