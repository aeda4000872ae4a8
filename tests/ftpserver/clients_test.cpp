// Real clients against the engine over a temporary folder: Python's ftplib
// (plain and explicit TLS with protected data) and curl.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <random>

#include "harness.hpp"

namespace tessaline::ftpserver::testing {
namespace {

struct Outcome {
    int status = -1;
    std::string output;
};

// Runs a shell command line, standard error folded into the output.
Outcome run(const std::string& command) {
    Outcome out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.output.append(buf, n);
    const int status = ::pclose(p);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

bool have(const char* program) { return run(std::string("command -v ") + program).status == 0; }

std::string randomBytes(size_t n) {
    std::mt19937 gen(42);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

class RealClients : public ::testing::Test {
protected:
    RealClients() : certs(makeCertificate(keys.path)) {}
    void useTLS(Options& o) {
        o.TLS = o.ExplicitFTPS = o.ForceTLS = true;
        o.CertFile = certs.first;
        o.KeyFile = certs.second;
    }
    TempDir keys;
    std::pair<std::string, std::string> certs;
};

TEST_F(RealClients, PythonFtplibPlain) {
    ServerFixture f;
    const Outcome r = run("/usr/bin/python3 " TESSALINE_TEST_DATA "/ftplib_client.py plain 127.0.0.1 " +
                          std::to_string(f.port));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "ok\n");
}

TEST_F(RealClients, PythonFtplibExplicitTLSWithProtectedData) {
    ServerFixture f([&](Options& o) { useTLS(o); });
    const Outcome r = run("/usr/bin/python3 " TESSALINE_TEST_DATA "/ftplib_client.py tls 127.0.0.1 " +
                          std::to_string(f.port));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "ok\n");
}

TEST_F(RealClients, PassiveDataIsTLSOnceTheControlConnectionIs) {
    ServerFixture f([&](Options& o) { useTLS(o); });
    writeFile(f.root / "one.txt", "1");
    const Outcome r = run("/usr/bin/python3 " TESSALINE_TEST_DATA "/tls_data_without_prot.py 127.0.0.1 " +
                          std::to_string(f.port));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "226 Closing data connection, sent 9 bytes\none.txt,\n");
}

TEST_F(RealClients, ListenAndServeWithTLSFromTheFirstByte) {
    if (!have("curl")) GTEST_SKIP() << "curl is not installed";
    boost::asio::io_context io;  // outlives the server and its listener
    TempDir dir;
    fs::create_directory(dir.path / "root");
    writeFile(dir.path / "root" / "hello.txt", "implicit");
    // A port the system just handed out and took back.
    int port = 0;
    {
        boost::asio::io_context probe;
        auto l = TCPListener::Listen(probe.get_executor(), "127.0.0.1", 0);
        ASSERT_TRUE(l);
        port = (*l)->Port();
    }
    Options o;
    o.Driver = std::make_shared<FolderDriver>(dir.path / "root");
    o.Auth = std::make_shared<OneUserAuth>();
    o.Perm = std::make_shared<SimplePerm>("o", "g");
    o.Hostname = "127.0.0.1";
    o.Port = port;
    o.TLS = true;
    o.CertFile = certs.first;
    o.KeyFile = certs.second;
    auto log = std::make_shared<RecordingLogger>();
    o.Logger = log;
    auto server = Server::New(std::move(o));
    ASSERT_TRUE(server);
    std::string result;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { result = (co_await (*server)->ListenAndServe()).message(); },
        boost::asio::detached);
    std::thread runner([&] { io.run(); });
    log->waitFor(std::string(kDefaultName) + " listening on " + std::to_string(port));
    const Outcome r = run("curl -sS --max-time 30 -k ftps://alice:secret@127.0.0.1:" + std::to_string(port) +
                          "/hello.txt");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "implicit");
    (void)(*server)->Shutdown();
    (*server)->Wait();
    runner.join();
    EXPECT_EQ(result, "ftp: Server closed");
}

void curlRoundTrip(ServerFixture& f, const std::string& extra) {
    if (!have("curl")) GTEST_SKIP() << "curl is not installed";
    const std::string content = randomBytes(5 * 1024 * 1024 + 3);
    const fs::path local = f.dir.path / "local.bin";
    writeFile(local, content);
    const std::string url = "ftp://alice:secret@127.0.0.1:" + std::to_string(f.port) + "/";
    const std::string curl = "curl -sS --max-time 60 " + extra + " ";

    Outcome r = run(curl + "-T " + local.string() + " " + url + "sent.bin");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(readFile(f.root / "sent.bin") == content) << "upload differs";

    const fs::path back = f.dir.path / "back.bin";
    r = run(curl + "-o " + back.string() + " " + url + "sent.bin");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(readFile(back) == content) << "download differs";

    // curl turns the listings' CR LF into LF.
    r = run(curl + url);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(" 1 owner group      5242883 "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(" sent.bin\n"), std::string::npos) << r.output;

    r = run(curl + "--list-only " + url);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "sent.bin\n");

    // Appending and a resumed download.
    writeFile(local, "tail");
    r = run(curl + "--append -T " + local.string() + " " + url + "sent.bin");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(fs::file_size(f.root / "sent.bin"), content.size() + 4);
    // curl resumes by appending to what it has.
    fs::resize_file(back, 5242880);
    r = run(curl + "-C 5242880 -o " + back.string() + " " + url + "sent.bin");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(readFile(back) == content + "tail") << "resumed download differs";
}

// Files below `dir` with their contents, by relative path.
std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = fs::relative(e.path(), dir).string();
        out[rel] = e.is_directory() ? "<dir>" : readFile(e.path());
    }
    return out;
}

void lftpMirror(ServerFixture& f, const std::string& settings) {
    if (!have("lftp")) GTEST_SKIP() << "lftp is not installed";
    const fs::path up = f.dir.path / "up";
    fs::create_directories(up / "docs" / "deep");
    fs::create_directories(up / "empty-dir");
    writeFile(up / "big.bin", randomBytes(2 * 1024 * 1024 + 5));
    writeFile(up / "docs" / "note.txt", "note\n");
    writeFile(up / "docs" / "deep" / "empty.txt", "");
    const std::string script = settings + "; set net:max-retries 1; set net:timeout 20; open -u alice,secret ftp://127.0.0.1:" +
                               std::to_string(f.port) + "; mirror -R " + up.string() + " /tree; mirror /tree " +
                               (f.dir.path / "down").string() + "; quit";
    const Outcome r = run("lftp -c '" + script + "'");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(tree(up) == tree(f.root / "tree")) << "uploaded tree differs";
    EXPECT_TRUE(tree(up) == tree(f.dir.path / "down")) << "downloaded tree differs";
}

TEST_F(RealClients, LftpMirrorPlain) {
    ServerFixture f;
    lftpMirror(f, "set ftp:ssl-allow no");
}

TEST_F(RealClients, LftpMirrorExplicitTLS) {
    ServerFixture f([&](Options& o) { useTLS(o); });
    lftpMirror(f, "set ftp:ssl-force true; set ftp:ssl-protect-data true; set ssl:verify-certificate no");
}

TEST_F(RealClients, CurlPlain) {
    ServerFixture f;
    curlRoundTrip(f, "");
}

TEST_F(RealClients, CurlPlainActiveMode) {
    ServerFixture f;
    curlRoundTrip(f, "-P 127.0.0.1");
}

TEST_F(RealClients, CurlExplicitTLS) {
    ServerFixture f([&](Options& o) { useTLS(o); });
    curlRoundTrip(f, "--ssl-reqd -k");
}

}  // namespace
}  // namespace tessaline::ftpserver::testing
