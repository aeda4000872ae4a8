#include "filesystem/copybuffer.hpp"

#include <mutex>
#include <vector>

#include "filesystem/localfs.hpp"

namespace tessaline::filesystem {
namespace {

// Idle buffers kept for reuse; more than this many are freed (4 MiB).
constexpr size_t kMaxIdleBuffers = 4;

struct Pool {
    std::mutex mu;
    std::vector<std::unique_ptr<char[]>> idle;
};

Pool& pool() {
    static Pool p;
    return p;
}

}  // namespace

CopyBuffer::CopyBuffer() {
    {
        auto& p = pool();
        std::lock_guard lock(p.mu);
        if (!p.idle.empty()) {
            data_ = std::move(p.idle.back());
            p.idle.pop_back();
            return;
        }
    }
    data_ = std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
}

CopyBuffer::~CopyBuffer() {
    auto& p = pool();
    std::lock_guard lock(p.mu);
    if (p.idle.size() < kMaxIdleBuffers) p.idle.push_back(std::move(data_));
}

std::span<char> CopyBuffer::span() { return {data_.get(), kCopyBufferSize}; }

}  // namespace tessaline::filesystem
