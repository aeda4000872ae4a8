// Logger, JSON, files, randomness, crypto and run contexts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/tasks.hpp"
#include "support/scratch.hpp"

using namespace tessaline::base;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using tessaline::testsupport::TempDir;

std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(Logger, LinesHavePrefixAndOneBreak) {
    CapturedLog log;
    auto memory = std::make_shared<MemoryOutput>();
    logger().setOutputs({memory});
    logInfo("Server started on %s", "0.0.0.0:2121");
    logWarn("already ends\n");
    logf("[AUDIT] %d", 7);
    auto lines = memory->lines();
    ASSERT_EQ(lines.size(), 3u);
    const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    for (auto& l : lines) {
        EXPECT_TRUE(std::regex_search(l, prefix)) << l;
        EXPECT_EQ(l.find('\n'), l.size() - 1) << l;
    }
    EXPECT_EQ(lines[0].substr(20), "[INFO] Server started on 0.0.0.0:2121\n");
    EXPECT_EQ(lines[1].substr(20), "[WARN] already ends\n");
    EXPECT_EQ(lines[2].substr(20), "[AUDIT] 7\n");
}

TEST(Logger, ConcurrentWritersKeepLinesWhole) {
    CapturedLog log;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) logInfo("writer %d line %d %s", t, i, std::string(64, 'x'));
        });
    for (auto& th : threads) th.join();
    auto messages = log.messages();
    ASSERT_EQ(messages.size(), 1600u);
    const std::regex whole(R"(^\[INFO\] writer \d line \d+ x{64}$)");
    for (auto& m : messages) ASSERT_TRUE(std::regex_match(m, whole)) << m;
}

TEST(Json, EncodingQuirks) {
    Json sorted;
    sorted["zeta"] = 1;
    sorted["alpha"] = "<a href=\"x\">&</a>";
    sorted["mid"] = "line\u2028sep";
    EXPECT_EQ(encodeJSON(sorted),
              R"({"alpha":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","mid":"line\u2028sep","zeta":1})");

    OrderedJson record;
    record["user"] = "bob";
    record["ip"] = "10.0.0.1";
    record["bad"] = std::string("a\xff");
    record["list"] = OrderedJson::array();
    EXPECT_EQ(encodeJSON(record, 2),
              "{\n  \"user\": \"bob\",\n  \"ip\": \"10.0.0.1\",\n  \"bad\": \"a\xEF\xBF\xBD\",\n  \"list\": []\n}");
}

TEST(Json, ReadMemberRefusesNumbersAnIntegerCannotHold) {
    struct Case {
        const char* json;
        bool refused;
        int64_t want;
    };
    const Case cases[] = {
        {R"({"n": 42})", false, 42},
        {R"({"n": -9223372036854775808})", false, INT64_MIN},
        {R"({"n": null})", false, 7},  // absent and null keep the value
        {R"({})", false, 7},
        {R"({"n": 1.5})", true, 0},
        {R"({"n": 1e300})", true, 0},
        {R"({"n": 9223372036854775808})", true, 0},
        {R"({"n": "5"})", true, 0},
    };
    for (const auto& c : cases) {
        int64_t n = 7;
        const auto j = OrderedJson::parse(c.json);
        if (c.refused) {
            EXPECT_THROW(readMember(j, "n", n), OrderedJson::type_error) << c.json;
        } else {
            readMember(j, "n", n);
            EXPECT_EQ(n, c.want) << c.json;
        }
    }
    int small = 0;
    EXPECT_THROW(readMember(OrderedJson::parse(R"({"n": 3000000000})"), "n", small), OrderedJson::type_error);
    uint16_t port = 0;
    EXPECT_THROW(readMember(OrderedJson::parse(R"({"n": -1})"), "n", port), OrderedJson::type_error);
}

TEST(AtomicWrite, ReplacesWholeFileAndCleansUp) {
    TempDir dir;
    const std::string target = (dir.path() / "config.json").string();
    ASSERT_FALSE(writeFileAtomic(target, "first", 0600));
    ASSERT_FALSE(writeFileAtomic(target, "second version", 0640));
    EXPECT_EQ(readFile(target).value(), "second version");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"config.json"});

    // A rename that cannot happen (the target is a non-empty folder) keeps the
    // folder and leaves no temporary file behind.
    fs::create_directories(dir.path() / "busy" / "inner");
    Error err = writeFileAtomic((dir.path() / "busy").string(), "x", 0600);
    EXPECT_TRUE(err);
    EXPECT_TRUE(fs::is_directory(dir.path() / "busy"));
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"busy", "config.json"}));

    Error missing = writeFileAtomic((dir.path() / "nope" / "f").string(), "x", 0600);
    EXPECT_TRUE(missing.is(kNotExist)) << missing.message();
    EXPECT_TRUE(readFile((dir.path() / "absent").string()).error().is(kNotExist));
}

TEST(Random, BytesDifferAndHexIsLowerCase) {
    EXPECT_EQ(randomBytes(16).size(), 16u);
    EXPECT_NE(randomBytes(16), randomBytes(16));
    EXPECT_EQ(hexEncode(std::string("\x00\xab\xff", 3)), "00abff");
}

TEST(Crypto, KnownVectors) {
    EXPECT_EQ(hexEncode(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hexEncode(hmacSha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    auto key = scrypt("password", "NaCl", 1024, 8, 16, 64);
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(hexEncode(*key),
              "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830dac727afb94a83"
              "ee6d8360cbdfa2cc0640");
    EXPECT_TRUE(constantTimeEqual("abc", "abc"));
    EXPECT_FALSE(constantTimeEqual("abc", "abd"));
    EXPECT_FALSE(constantTimeEqual("abc", "abcd"));
}

TEST(Crypto, SealAndOpen) {
    const std::string key(32, 'k'), nonce(12, 'n');
    auto sealed = aesGcmSeal(key, nonce, "secret text", "header");
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), std::string("secret text").size() + 16);
    EXPECT_EQ(aesGcmOpen(key, nonce, *sealed, "header").value(), "secret text");
    std::string tampered = *sealed;
    tampered[3] ^= 1;
    EXPECT_FALSE(aesGcmOpen(key, nonce, tampered, "header"));
    EXPECT_FALSE(aesGcmOpen(key, nonce, *sealed, "other"));
    EXPECT_FALSE(aesGcmOpen(std::string(32, 'x'), nonce, *sealed, "header"));
    EXPECT_FALSE(aesGcmSeal("short", nonce, "x"));
}

TEST(Context, CancellationFlowsDownOnly) {
    auto parent = Context::withCancel(Context::background());
    auto child = Context::withCancel(parent);
    auto sibling = Context::withCancel(parent);
    child->cancel();
    EXPECT_TRUE(child->done());
    EXPECT_TRUE(child->err().is(kCanceled));
    EXPECT_EQ(child->err().message(), "context canceled");
    EXPECT_FALSE(parent->done());
    EXPECT_FALSE(sibling->done());
    parent->cancel();
    EXPECT_TRUE(sibling->done());
    // A child of an ended parent is ended from the start.
    EXPECT_TRUE(Context::withCancel(parent)->done());
    EXPECT_FALSE(Context::background()->done());
}

TEST(Context, DeadlineEndsWithItsOwnError) {
    auto expired = Context::withTimeout(Context::background(), -1s);
    EXPECT_TRUE(expired->done());
    EXPECT_EQ(expired->err().message(), "context deadline exceeded");
    EXPECT_TRUE(expired->err().is(kDeadlineExceeded));

    auto soon = Context::withTimeout(Context::background(), 20ms);
    auto child = Context::withCancel(soon);
    child->wait();  // returns once the deadline passes
    EXPECT_TRUE(soon->err().is(kDeadlineExceeded));
    EXPECT_TRUE(child->err().is(kDeadlineExceeded));
    ASSERT_TRUE(child->deadline());

    auto running = Context::withCancel(Context::background());
    EXPECT_FALSE(running->waitFor(1ms));
    std::thread([running] { running->cancel(); }).detach();
    running->wait();
    EXPECT_TRUE(running->err().is(kCanceled));
}

TEST(Tasks, SignalAndGroup) {
    Signal done;
    EXPECT_FALSE(done.fired());
    auto ctx = Context::withCancel(Context::background());
    ctx->cancel();
    EXPECT_FALSE(done.waitOrDone(ctx));

    std::atomic<int> ran{0};
    TaskGroup group;
    for (int i = 0; i < 4; ++i) group.go([&] { ++ran; });
    group.go([&] {
        // A task may start further tasks; wait() covers them too.
        group.go([&] { ++ran; });
    });
    group.wait();
    EXPECT_EQ(ran.load(), 5);

    std::thread([&] { done.fire(); }).detach();
    done.wait();
    EXPECT_TRUE(done.waitOrDone(Context::background()));
}
