// The SFTP engine of one channel, given any bytes as what the client sends
// on it: the packet framing and decoder, the scheduling of requests, and the
// SFTP services' own request handler over a confined home, as the transport
// drives them (Feed until taken, PopOutput after each wake, EndInput).
//
// Invariants: every reply is one well-formed packet of a reply type; when
// the input ends without a protocol error, the first reply is the version
// and every other complete packet is answered exactly once, under its own
// request id; nothing beside the home changes.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/user_manager.hpp"
#include "base/log.hpp"
#include "check.hpp"
#include "scratch.hpp"
#include "sftp/handler.hpp"
#include "sftp/protocol.hpp"
#include "sftp/server.hpp"
#include "sftp/wire.hpp"

using tessaline::fuzz::check;
namespace sftp = tessaline::sftp;
namespace base = tessaline::base;

namespace {

// The transport's side of the wake: a sticky flag.
class Wake {
public:
    void signal() {
        std::lock_guard lock(mu);
        woken = true;
        cv.notify_one();
    }
    void wait() {
        std::unique_lock lock(mu);
        cv.wait(lock, [this] { return woken; });
        woken = false;
    }

private:
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
};

struct Fixture {
    tessaline::fuzz::ConfinedHome home;
    std::shared_ptr<tessaline::auth::UserManager> users;
    std::shared_ptr<sftp::WorkerPool> pool = std::make_shared<sftp::WorkerPool>(4);
    sftp::ServerOptions options;

    Fixture() {
        base::logger().setOutputs({});
        users = tessaline::auth::NewUserManager({home.owner()});
        // Few requests in flight, so that short inputs reach the engine's
        // refusal to take more.
        options.MaxInFlight = 4;
        options.Label = "fuzz";
    }
};

uint32_t u32At(std::string_view bytes) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[i]);
    return v;
}

bool replyType(uint8_t type) {
    return type == sftp::kFxpVersion || (type >= sftp::kFxpStatus && type <= sftp::kFxpAttrs) ||
           type == sftp::kFxpExtendedReply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fixture;
    fixture.home.reset();
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // The complete packets of the input, as the client framed them: their
    // request ids, the first packet's excepted.
    std::map<uint32_t, int> askedIDs;
    size_t complete = 0;
    for (std::string_view rest = input; rest.size() >= 4;) {
        const uint32_t length = u32At(rest);
        if (length == 0 || length > fixture.options.MaxPacketLength || rest.size() - 4 < length) break;
        if (complete > 0 && length >= 5) ++askedIDs[u32At(rest.substr(5))];
        ++complete;
        rest.remove_prefix(4 + length);
    }

    auto handler = sftp::NewLiveHandler(fixture.users, "alice", "sftp", 0);
    handler->SetClient("192.0.2.1", "fuzz");
    Wake wake;
    std::vector<std::string> replies;
    base::Error err;
    {
        sftp::Server server(handler, fixture.pool, [&wake] { wake.signal(); }, fixture.options);
        std::string packet;
        auto takeReplies = [&] {
            bool took = false;
            while (server.PopOutput(packet)) {
                replies.push_back(packet);
                took = true;
            }
            return took;
        };
        size_t used = 0;
        while (used < input.size()) {
            used += server.Feed(std::span<const char>(input.data() + used, input.size() - used));
            if (used == input.size()) break;
            while (!takeReplies()) wake.wait();
        }
        server.EndInput();
        for (;;) {
            takeReplies();
            if (server.Done()) break;
            wake.wait();
        }
        err = server.Err();
    }

    for (const std::string& reply : replies) {
        check(reply.size() >= 5 && u32At(reply) == reply.size() - 4, "a reply's length is its size");
        check(replyType(static_cast<uint8_t>(reply[4])), "a reply has a reply type");
    }
    if (!err && complete > 0) {
        check(!replies.empty() && replies.front()[4] == sftp::kFxpVersion, "the first reply is the version");
        check(replies.size() == complete, "every complete packet is answered once");
        std::map<uint32_t, int> answeredIDs;
        for (size_t i = 1; i < replies.size(); ++i) {
            check(replies[i].size() >= 9 && replies[i][4] != sftp::kFxpVersion, "only the first reply is the version");
            ++answeredIDs[u32At(std::string_view(replies[i]).substr(5))];
        }
        check(answeredIDs == askedIDs, "every request is answered under its own id");
    }
    fixture.home.checkConfined();
    return 0;
}
