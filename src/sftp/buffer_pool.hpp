// Large packet buffers kept for reuse, so that a transfer does not allocate
// (and fault in) fresh memory for every packet.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace tessaline::sftp {

class BufferPool {
public:
    // Buffers smaller than this are not worth keeping.
    static constexpr size_t kMinPooled = 64 * 1024;

    explicit BufferPool(size_t maxIdle) : maxIdle_(maxIdle) {}

    // An empty string with room for at least `capacity` bytes.
    std::string Take(size_t capacity);
    // Keeps a large buffer for a later Take while fewer than maxIdle wait.
    void Give(std::string&& buffer);

private:
    const size_t maxIdle_;
    std::mutex mu_;
    std::vector<std::string> idle_;
};

}  // namespace tessaline::sftp
