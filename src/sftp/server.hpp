// The SFTP version 3 engine of one channel. It takes the bytes the client
// sent, answers every request through a RequestHandler on a shared worker
// pool, and queues the reply packets for the transport to send.
//
// The transport owns the channel and is the only thread that calls Feed,
// EndInput and PopOutput. Replies are produced on worker threads; when the
// reply queue turns from empty to non-empty, and when serving has ended, the
// engine calls the wake function given at construction, from whichever
// thread it is on. After a wake the transport takes packets until PopOutput
// returns false; if it stops earlier (its send buffer is full, say) it must
// come back for the rest on its own, as no further wake comes for them. Wake
// must only signal (write to an eventfd, say): it must not call into the
// Server, and it must stay callable until the Server is destroyed.
//
// Requests run in parallel, and replies may leave out of order (they carry
// their request ids), but the results are those of running the requests one
// by one: reads of one handle run side by side, a write of a handle waits for
// the handle's earlier reads and writes, and every other request waits for
// all earlier requests and holds back all later ones.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

#include "base/error.hpp"
#include "sftp/buffer_pool.hpp"
#include "sftp/request.hpp"
#include "sftp/worker_pool.hpp"

namespace tessaline::sftp {

struct ServerOptions {
    // Largest packet accepted from the client, not counting its 4-byte
    // length: room for a 256 KiB write and its fields. A longer one ends the
    // channel.
    size_t MaxPacketLength = 256 * 1024 + 1024;
    // Largest read served at once and largest listing page. Replies stay
    // within the 256 KiB that common clients accept. Both limits are also
    // announced to clients, which then size their requests to them.
    size_t MaxReadLength = 255 * 1024;
    // Open files and folders per channel.
    size_t MaxHandles = 256;
    // Requests taken from the client whose replies the transport has not
    // taken yet. At the limit Feed stops consuming input.
    size_t MaxInFlight = 64;
    // Requests of this channel running on the pool at once.
    size_t MaxConcurrent = 4;
    // Names the channel in log lines.
    std::string Label = "channel";
};

class Server {
public:
    Server(std::shared_ptr<RequestHandler> handler, std::shared_ptr<WorkerPool> pool, std::function<void()> wake,
           ServerOptions options = {});
    // Ends serving if it has not ended (requests not yet started are
    // dropped), waits for the running ones and closes the open handles.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Takes bytes the client sent and returns how many were consumed. Fewer
    // than given means the engine is at its limit of requests in flight:
    // offer the rest again after PopOutput has returned a packet. Once
    // serving has ended every byte is consumed and ignored. A malformed or
    // oversized packet ends serving with an error and a log line.
    size_t Feed(std::span<const char> bytes);
    // The client's input has ended. Requests already received are still
    // answered; then the handler hears InputEnded and open handles are closed.
    void EndInput();
    // Moves the next reply packet into `packet`; false when none is ready.
    // The buffer `packet` held before is kept for later replies, so passing
    // the same string each time saves allocations.
    bool PopOutput(std::string& packet);
    // True once serving has ended, the handles are closed and all output
    // has been taken: the transport may close the channel.
    bool Done() const;
    // Why serving ended: empty for an end of input, else the protocol error.
    base::Error Err() const;

private:
    enum class Kind { Control, Read, Write };
    // One request taken from the client, parsed.
    struct Op {
        uint8_t type = 0;
        uint32_t id = 0;
        Kind kind = Kind::Control;
        std::string handle;
        std::string path;
        std::string target;
        uint32_t pflags = 0;
        FileAttrs attrs;
        uint64_t offset = 0;
        uint32_t length = 0;
        // The packet itself; a WRITE's data stays in it.
        std::string body;
        size_t dataPos = 0;
        size_t dataLen = 0;
    };
    struct OpenHandle {
        std::string path;
        std::shared_ptr<ReaderAt> reader;
        std::shared_ptr<WriterAt> writer;
        std::shared_ptr<ListerAt> lister;  // folders
        int64_t listOffset = 0;
    };
    struct Lane {
        int reads = 0;
        bool writing = false;
    };

    void dispatch(std::string body);
    void fail(base::Error err);
    // Queues the reply of a request answered without the pool.
    void pushOutput(std::string packet);
    // Under mu_.
    // Ends serving with `err` (the caller then logs it and lets the channel
    // finish); false when it had already ended so.
    bool failLocked(base::Error err);
    void dropPendingLocked();
    void scheduleLocked();
    void startLocked(Op op);
    void maybeFinishLocked();
    bool pushLocked(std::string packet);

    void run(Op& op);
    std::string execute(Op& op);
    std::string open(Op& op);
    std::string close(Op& op);
    std::string read(Op& op);
    std::string write(Op& op);
    std::string openDir(Op& op);
    std::string readDir(Op& op);
    std::string stat(Op& op, const char* method, const std::string& path);
    std::string command(Op& op, const char* method, const std::string& path);
    std::string readLink(Op& op);
    std::string realPath(uint32_t id, std::string_view path) const;
    std::string limits(uint32_t id) const;
    std::shared_ptr<OpenHandle> findHandle(const std::string& handle);
    base::Result<std::string> addHandle(std::shared_ptr<OpenHandle> handle);
    void finish();
    void taskExited();

    const std::shared_ptr<RequestHandler> handler_;
    const std::shared_ptr<WorkerPool> pool_;
    const std::function<void()> wake_;
    const ServerOptions opts_;
    BufferPool buffers_;

    // Used by the transport thread only.
    char header_[4] = {};
    size_t headerLen_ = 0;
    uint32_t packetLen_ = 0;
    std::string packet_;
    bool initialized_ = false;

    mutable std::mutex mu_;
    std::condition_variable tasksDone_;
    std::deque<Op> pending_;
    std::unordered_map<std::string, Lane> lanes_;
    int running_ = 0;
    bool controlRunning_ = false;
    std::map<std::string, std::shared_ptr<OpenHandle>> handles_;
    uint64_t handleCounter_ = 0;
    std::deque<std::string> output_;
    size_t inFlight_ = 0;
    bool ending_ = false;
    bool aborted_ = false;
    bool finishing_ = false;
    bool finished_ = false;
    base::Error err_;
    bool logged_ = false;  // err_ is in the log
    int tasksAlive_ = 0;
};

}  // namespace tessaline::sftp
