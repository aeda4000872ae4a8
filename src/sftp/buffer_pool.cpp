#include "sftp/buffer_pool.hpp"

namespace tessaline::sftp {

std::string BufferPool::Take(size_t capacity) {
    if (capacity >= kMinPooled) {
        std::lock_guard lock(mu_);
        for (auto it = idle_.begin(); it != idle_.end(); ++it) {
            if (it->capacity() >= capacity) {
                std::string out = std::move(*it);
                idle_.erase(it);
                return out;
            }
        }
    }
    std::string out;
    out.reserve(capacity);
    return out;
}

void BufferPool::Give(std::string&& buffer) {
    if (buffer.capacity() < kMinPooled) return;
    buffer.clear();
    std::lock_guard lock(mu_);
    if (idle_.size() < maxIdle_) idle_.push_back(std::move(buffer));
}

}  // namespace tessaline::sftp
