// Drives one engine from the test thread as a transport would: feeds bytes,
// collects reply packets, and parses them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sftp/protocol.hpp"
#include "sftp/server.hpp"
#include "sftp/wire.hpp"

namespace tessaline::sftp::testing {

// A reply packet split into its type, request id and the fields after them.
struct Reply {
    uint8_t type = 0;
    uint32_t id = 0;
    std::string rest;

    uint32_t status() const {
        WireReader r(rest);
        return type == kFxpStatus ? r.u32() : UINT32_MAX;
    }
    std::string message() const {
        WireReader r(rest);
        r.u32();
        return std::string(r.str());
    }
    std::string handle() const {
        WireReader r(rest);
        return type == kFxpHandle ? std::string(r.str()) : std::string();
    }
    std::string data() const {
        WireReader r(rest);
        return type == kFxpData ? std::string(r.str()) : std::string();
    }
    // Names of a NAME reply.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        if (type != kFxpName) return out;
        WireReader r(rest);
        uint32_t n = r.u32();
        for (uint32_t i = 0; i < n && r.ok(); ++i) {
            out.emplace_back(r.str());
            r.str();
            r.attrs();
        }
        return out;
    }
};

inline WireWriter request(uint8_t type, uint32_t id) {
    WireWriter w(type);
    w.u32(id);
    return w;
}

inline std::string initPacket() {
    WireWriter w(kFxpInit);
    w.u32(3);
    return std::move(w).finish();
}

// A wait that only guards against a hang: far longer than any step needs.
inline constexpr auto kHangGuard = std::chrono::seconds(60);

class Channel {
public:
    explicit Channel(std::shared_ptr<RequestHandler> handler, ServerOptions options = {}, size_t threads = 4)
        : pool_(std::make_shared<WorkerPool>(threads)),
          server_(std::make_unique<Server>(std::move(handler), pool_, [this] { wake(); }, std::move(options))) {}

    Server& server() { return *server_; }

    // Feeds all bytes, taking replies whenever the engine is full.
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            size_t used = server_->Feed(std::span<const char>(bytes.data(), bytes.size()));
            bytes.remove_prefix(used);
            if (!bytes.empty() && !takeOne()) return;
        }
    }
    void sendInit() {
        send(initPacket());
        Reply v = next();
        ASSERT_EQ(v.type, kFxpVersion);
    }

    // The reply to request `id`, waiting for it.
    Reply reply(uint32_t id) {
        for (;;) {
            auto it = byId_.find(id);
            if (it != byId_.end()) {
                Reply r = std::move(it->second);
                byId_.erase(it);
                return r;
            }
            if (!takeOne()) return {};
        }
    }
    // The next reply not yet returned, in the order they came out.
    Reply next() {
        for (;;) {
            while (!order_.empty() && !byId_.contains(order_.front())) order_.pop_front();
            if (!order_.empty()) break;
            if (!takeOne()) return {};
        }
        uint32_t id = order_.front();
        order_.pop_front();
        return reply(id);
    }
    // Replies taken so far, in the order they came out (ids).
    const std::vector<uint32_t>& arrival() const { return arrival_; }

    // Waits until serving has ended and all output is taken.
    bool waitDone() {
        std::unique_lock lock(mu_);
        for (;;) {
            lock.unlock();
            std::string packet;
            while (server_->PopOutput(packet)) store(packet);
            if (server_->Done()) return true;
            lock.lock();
            if (!wakes_ && !cv_.wait_for(lock, kHangGuard, [this] { return wakes_ > 0; })) {
                ADD_FAILURE() << "the engine never finished";
                return false;
            }
            wakes_ = 0;
        }
    }

private:
    void wake() {
        std::lock_guard lock(mu_);
        ++wakes_;
        cv_.notify_all();
    }
    // Takes one packet, waiting for it; false when none came.
    bool takeOne() {
        std::unique_lock lock(mu_);
        for (;;) {
            lock.unlock();
            std::string packet;
            if (server_->PopOutput(packet)) {
                store(packet);
                return true;
            }
            lock.lock();
            if (!wakes_ && !cv_.wait_for(lock, kHangGuard, [this] { return wakes_ > 0; })) {
                ADD_FAILURE() << "no reply came";
                return false;
            }
            wakes_ = 0;
        }
    }
    void store(const std::string& packet) {
        WireReader r(packet);
        uint32_t len = r.u32();
        EXPECT_EQ(len, packet.size() - 4);
        Reply rep;
        rep.type = r.u8();
        rep.id = r.u32();  // a VERSION reply holds the version here
        rep.rest = packet.substr(r.position());
        arrival_.push_back(rep.id);
        order_.push_back(rep.id);
        byId_[rep.id] = std::move(rep);
    }

    std::shared_ptr<WorkerPool> pool_;
    std::mutex mu_;
    std::condition_variable cv_;
    int wakes_ = 0;
    std::map<uint32_t, Reply> byId_;
    std::deque<uint32_t> order_;
    std::vector<uint32_t> arrival_;
    // Last, so it goes first: its destructor waits for the tasks that wake us.
    std::unique_ptr<Server> server_;
};

}  // namespace tessaline::sftp::testing
