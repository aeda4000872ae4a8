// The SFTP service against real clients on a loopback port: OpenSSH's sftp
// (with sshpass), paramiko, curl, libssh and plain sockets.
#include "server/sftp_service.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/format.hpp"
#include "base/listen.hpp"
#include "base/log.hpp"
#include "security/ipfilter.hpp"
#include "sftp_fixture.hpp"
#include "ssh/library.hpp"

namespace tessaline::server {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A plain TCP connection to the service.
int connectRaw(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}

// Everything the peer sends until it closes the connection.
std::string readUntilClosed(int fd) {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
    return got;
}

TEST_F(SftpServiceTest, OpenSSHClientTransfersFilesAndManagesFolders) {
    start();
    const std::string payload = randomBytes(3 << 20, 7);
    writeFile(local_ / "up.bin", payload);
    writeFile(home() / "existing.txt", "existing");
    writeFile(home() / ".tessaline-upload-0123456789abcdef", "staging");
    ActivityLog activity;
    auto result = openSSHBatch(base::format(
        "put %s/up.bin up.bin\n"
        "get up.bin %s/down.bin\n"
        "mkdir folder\n"
        "rename existing.txt folder/moved.txt\n"
        "ls -a -1\n"
        "rm folder/moved.txt\n"
        "rmdir folder\n",
        local_.string(), local_.string()));
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(readFile(home() / "up.bin") == payload);
    EXPECT_TRUE(readFile(local_ / "down.bin") == payload);
    EXPECT_NE(result.output.find("folder"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find(".tessaline-upload-"), std::string::npos) << result.output;
    EXPECT_FALSE(fs::exists(home() / "folder"));
    ASSERT_TRUE(activity.waitFor("logout"));
    EXPECT_EQ(activity.count("login"), 1u);
    EXPECT_EQ(activity.count("upload"), 1u);
    EXPECT_EQ(activity.count("download"), 1u);
}

TEST_F(SftpServiceTest, CurlUploadsAndDownloads) {
    start();
    const std::string payload = randomBytes(1 << 20, 11);
    writeFile(local_ / "up.bin", payload);
    const std::string url = "sftp://127.0.0.1:" + portText() + "/curl.bin";
    const std::string credentials = std::string(kUser) + ":" + kPassword;
    auto up = run({"curl", "-sS", "--insecure", "-u", credentials, "-T", (local_ / "up.bin").string(), url});
    ASSERT_EQ(up.status, 0) << up.output;
    auto down = run({"curl", "-sS", "--insecure", "-u", credentials, "-o", (local_ / "down.bin").string(), url});
    ASSERT_EQ(down.status, 0) << down.output;
    EXPECT_TRUE(readFile(home() / "curl.bin") == payload);
    EXPECT_TRUE(readFile(local_ / "down.bin") == payload);
}

TEST_F(SftpServiceTest, AnnouncesItselfAndKeepsItsHostKeysAcrossARestart) {
    start();
    const std::string script = std::string(kParamikoPrelude) + R"PY(
for keys in (["rsa-sha2-256"], ["ssh-ed25519"]):
    t = paramiko.Transport(("127.0.0.1", PORT))
    t.get_security_options().key_types = keys
    t.connect(username=USER, password=PASSWORD)
    print("version", t.remote_version)
    print("banner", repr(t.get_banner()))
    print("key", t.get_remote_server_key().get_name(), t.get_remote_server_key().get_base64())
    t.close()
)PY";
    auto first = paramiko(script);
    ASSERT_EQ(first.status, 0) << first.output;
    EXPECT_NE(first.output.find("version SSH-2.0-Tessaline\n"), std::string::npos) << first.output;
    EXPECT_NE(first.output.find("banner b'Welcome to Tessaline SFTP.\\n'"), std::string::npos) << first.output;
    EXPECT_NE(first.output.find("key ssh-rsa "), std::string::npos) << first.output;
    EXPECT_NE(first.output.find("key ssh-ed25519 "), std::string::npos) << first.output;

    stop();
    start();
    auto second = paramiko(script);
    ASSERT_EQ(second.status, 0) << second.output;
    EXPECT_EQ(second.output, first.output);
}

TEST_F(SftpServiceTest, ResumesOnlyAtTheEndAndTruncatesWithTheRightRights) {
    writeFile(home() / "a.txt", "12345");
    const fs::perms mode = fs::status(home() / "a.txt").permissions();
    start();
    auto child = paramikoChild(std::string(kParamikoPrelude) + R"PY(
t = connect()
s = paramiko.SFTPClient.from_transport(t)
f = s.open("a.txt", "r+")
f.seek(0)
attempt("rewrite", lambda: (f.write(b"xx"), f.flush()))
f.seek(5)
attempt("append", lambda: (f.write(b"678"), f.flush()))
attempt("close", f.close)
attempt("chmod", lambda: s.chmod("a.txt", 0o777))
attempt("grow", lambda: s.truncate("a.txt", 10))
print("ready")
wait_go()
attempt("shrink", lambda: s.truncate("a.txt", 2))
attempt("symlink", lambda: s.symlink("a.txt", "link"))
attempt("stat", lambda: print("size", s.stat("a.txt").st_size))
)PY");
    ASSERT_TRUE(child->expectLine("ready")) << child->output();
    // Rights apply from the next request on.
    auth::Account account = *mgr_->GetAccount(kUser);
    account.Perm.Delete = false;
    ASSERT_FALSE(mgr_->UpdateAccount(account));
    child->writeLine("go");
    EXPECT_EQ(child->finish(), 0);
    const std::string& out = child->output();
    EXPECT_NE(out.find("rewrite error a resumed upload must continue at the end of the file, not rewrite its start"),
              std::string::npos)
        << out;
    for (const char* ok : {"append ok", "close ok", "chmod ok", "grow ok", "size 10"})
        EXPECT_NE(out.find(ok), std::string::npos) << ok << "\n" << out;
    EXPECT_NE(out.find("shrink error [Errno 13] permission denied: delete"), std::string::npos) << out;
    EXPECT_NE(out.find("symlink error operation unsupported"), std::string::npos) << out;
    EXPECT_EQ(readFile(home() / "a.txt"), std::string("12345678\0\0", 10));
    EXPECT_EQ(fs::status(home() / "a.txt").permissions(), mode);
}

TEST_F(SftpServiceTest, ServesTheSftpSubsystemOnUpToTenSessionChannels) {
    cfg_->LogEnabled = true;  // service lines go to the process log
    base::CapturedLog log;
    start();
    // paramiko closes a channel whose request was refused.
    auto result = paramiko(std::string(kParamikoPrelude) + R"PY(
t = connect()
def request(what, call):
    c = t.open_session()
    attempt(what, lambda: call(c))
    return c
request("shell", lambda c: c.invoke_shell())
request("exec", lambda c: c.exec_command("ls"))
request("subsystem other", lambda c: c.invoke_subsystem("other"))
c = request("subsystem sftp", lambda c: c.invoke_subsystem("sftp"))
attempt("subsystem again", lambda: c.invoke_subsystem("sftp"))
attempt("forward", lambda: t.open_channel("direct-tcpip", ("127.0.0.1", 22), ("127.0.0.1", 5555)))
print("global", t.global_request("tcpip-forward", wait=True))
channels = [t.open_session() for i in range(10)]
attempt("eleventh", t.open_session)
channels.pop().close()
attempt("after a close", t.open_session)
channels.pop().close()
s = paramiko.SFTPClient.from_transport(t)
print("listing", s.listdir("."))
)PY");
    EXPECT_EQ(result.status, 0) << result.output;
    const std::string& out = result.output;
    for (const char* line : {"shell error", "exec error", "subsystem other error", "subsystem sftp ok",
                             "subsystem again error", "forward error", "global None", "eleventh error",
                             "after a close ok", "listing []"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_TRUE(log.contains("refused: only session channels supported"));
    EXPECT_TRUE(log.contains("refused: too many open channels"));
}

TEST_F(SftpServiceTest, ALockedAccountFailsItsNextRequestAndStaysConnectedUntilRemoved) {
    start();
    ActivityLog activity;
    auto child = paramikoChild(std::string(kParamikoPrelude) + R"PY(
t = connect()
s = paramiko.SFTPClient.from_transport(t)
print("listing", s.listdir("."))
print("ready")
wait_go()
attempt("listing", lambda: s.listdir("."))
attempt("channel", t.open_session)
print("active", t.is_active())
print("ready")
wait_go()
t.join(60)
print("active", t.is_active())
)PY");
    ASSERT_TRUE(child->expectLine("ready")) << child->output();
    ASSERT_TRUE(activity.waitFor("login"));
    ASSERT_FALSE(mgr_->SetLocked(kUser, true));
    child->writeLine("go");
    ASSERT_TRUE(child->expectLine("ready")) << child->output();

    const auto sessions = sessions::List();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].User, kUser);
    EXPECT_EQ(sessions[0].Protocol, "sftp");
    EXPECT_EQ(sessions[0].Remote, "127.0.0.1");
    EXPECT_FALSE(sessions::Kill(sessions[0].ID));
    child->writeLine("go");
    EXPECT_EQ(child->finish(), 0);
    const std::string& out = child->output();
    EXPECT_NE(out.find("listing error account locked"), std::string::npos) << out;
    EXPECT_NE(out.find("channel error"), std::string::npos) << out;
    EXPECT_NE(out.find("active True"), std::string::npos) << out;
    EXPECT_NE(out.find("active False"), std::string::npos) << out;
    EXPECT_TRUE(activity.waitFor("logout"));
    EXPECT_TRUE(sessions::List().empty());
}

TEST_F(SftpServiceTest, WrongPasswordsBlockButARefusedProtocolDoesNot) {
    protector_ = security::NewBruteForceProtector(2, 10);
    auth::Account carol = *mgr_->GetAccount(kUser);
    carol.User = "carol";
    carol.Pass = kPassword;
    carol.Protocols = {"ftp"};
    ASSERT_FALSE(mgr_->AddAccount(carol));
    base::CapturedLog log;
    start();
    const std::string script = std::string(kParamikoPrelude) + R"PY(
for password in sys.argv[1:]:
    try:
        connect(password).close()
        print("signed in")
    except paramiko.AuthenticationException:
        print("refused")
)PY";
    auto refusedProtocol = run({"/usr/bin/python3", "-c", script, kPassword, kPassword, kPassword},
                               {"SFTP_PORT=" + portText(), "SFTP_USER=carol", "SFTP_PASSWORD=x",
                                "SFTP_LOCAL=" + local_.string()});
    EXPECT_EQ(refusedProtocol.output, "refused\nrefused\nrefused\n");
    EXPECT_TRUE(log.contains("SFTP login refused: account \"carol\" may not use SFTP"));
    EXPECT_FALSE(protector_->IsBlocked("carol", "127.0.0.1").Blocked);

    auto blocked = run({"/usr/bin/python3", "-c", script, "wrong", "wrong", kPassword},
                       {"SFTP_PORT=" + portText(), "SFTP_USER=" + std::string(kUser), "SFTP_PASSWORD=x",
                        "SFTP_LOCAL=" + local_.string()});
    EXPECT_EQ(blocked.output, "refused\nrefused\nrefused\n");
    EXPECT_TRUE(protector_->IsBlocked(kUser, "127.0.0.1").Blocked);
}

TEST_F(SftpServiceTest, AnInterruptedTruncatingUploadLeavesTheOldFile) {
    const std::string old = randomBytes(100000, 3);
    writeFile(home() / "data.bin", old);
    start();
    ActivityLog activity;
    auto result = paramiko(std::string(kParamikoPrelude) + R"PY(
t = connect()
s = paramiko.SFTPClient.from_transport(t)
f = s.open("data.bin", "w")
for i in range(16):
    f.write(os.urandom(65536))
f.flush()
# Gone without closing the file.
t.sock.shutdown(socket.SHUT_RDWR)
t.sock.close()
print("gone")
)PY");
    EXPECT_NE(result.output.find("gone"), std::string::npos) << result.output;
    ASSERT_TRUE(activity.waitFor([](const api::ActivityRecord& r) {
        return r.Type == "upload" && r.Error == "the connection ended before the upload finished";
    }));
    EXPECT_TRUE(readFile(home() / "data.bin") == old);
    EXPECT_EQ(std::distance(fs::directory_iterator(home()), fs::directory_iterator()), 1);
}

TEST_F(SftpServiceTest, AnUploadOverTheSizeLimitIsRolledBack) {
    cfg_->MaxMB = 1;
    start();
    ActivityLog activity;
    // Unpipelined writes, so the refusal comes back with the write that
    // crosses the limit.
    auto result = paramiko(std::string(kParamikoPrelude) + R"PY(
import io
s = paramiko.SFTPClient.from_transport(connect())
def upload():
    with s.open("big.bin", "w") as f:
        for i in range(48):
            f.write(os.urandom(65536))
            f.flush()
attempt("upload", upload)
attempt("small", lambda: s.putfo(io.BytesIO(os.urandom(1 << 20)), "small.bin"))
)PY");
    EXPECT_NE(result.output.find("upload error upload exceeds max size limit"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("small ok"), std::string::npos) << result.output;
    EXPECT_TRUE(activity.waitFor([](const api::ActivityRecord& r) {
        return r.Type == "upload" && r.Path == "big.bin" && r.Error == "upload exceeds max size limit";
    }));
    EXPECT_FALSE(fs::exists(home() / "big.bin"));
    EXPECT_EQ(fs::file_size(home() / "small.bin"), 1u << 20);
}

TEST_F(SftpServiceTest, AClientThatAnswersKeepAlivesOnlyWithRefusalsStaysConnected) {
    SFTPTimings timings = quickTimings();
    timings.Handshake = 1s;
    timings.KeepAlive.Interval = 100ms;
    timings.KeepAlive.ReplyLimit = 50ms;
    start(timings);
    // paramiko refuses every request of the server; the script waits for a
    // dozen of them, well past the handshake limit too.
    auto result = paramiko(std::string(kParamikoPrelude) + R"PY(
import logging, threading
seen = threading.Semaphore(0)
class Refusals(logging.Handler):
    def emit(self, record):
        if "Rejecting" in record.getMessage():
            seen.release()
log = logging.getLogger("paramiko.transport")
log.setLevel(logging.DEBUG)
log.addHandler(Refusals())
t = connect()
s = paramiko.SFTPClient.from_transport(t)
print("refused", all(seen.acquire(timeout=60) for _ in range(12)))
print("listing", s.listdir("."))
)PY");
    EXPECT_NE(result.output.find("refused True\nlisting []"), std::string::npos) << result.output;
}

TEST_F(SftpServiceTest, AClientThatStopsAnsweringIsDropped) {
    SFTPTimings timings = quickTimings();
    timings.KeepAlive.Interval = 100ms;
    timings.KeepAlive.ReplyLimit = 50ms;
    start(timings);
    ActivityLog activity;
    // A libssh client signs in and then never looks at its connection again.
    ssh::initLibrary();
    ssh::SessionPtr client(ssh_new());
    ssh_options_set(client.get(), SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(client.get(), SSH_OPTIONS_PORT, &port_);
    ssh_options_set(client.get(), SSH_OPTIONS_USER, kUser);
    const bool no = false;
    ssh_options_set(client.get(), SSH_OPTIONS_PROCESS_CONFIG, &no);
    ASSERT_EQ(ssh_connect(client.get()), SSH_OK);
    ASSERT_EQ(ssh_userauth_password(client.get(), nullptr, kPassword), SSH_AUTH_SUCCESS);
    EXPECT_TRUE(activity.waitFor("logout"));
    EXPECT_TRUE(readUntilClosed(ssh_get_fd(client.get())).size() > 0);
    EXPECT_TRUE(sessions::List().empty());
}

TEST_F(SftpServiceTest, ASilentConnectionIsClosedAtTheHandshakeLimit) {
    SFTPTimings timings = quickTimings();
    timings.Handshake = 300ms;
    start(timings);
    const int fd = connectRaw(port_);
    const std::string got = readUntilClosed(fd);
    ::close(fd);
    EXPECT_TRUE(got.starts_with("SSH-2.0-Tessaline\r\n")) << got;
}

TEST_F(SftpServiceTest, RefusedAddressesAndConnectionsOverTheLimitAreClosedAtOnce) {
    Features features;
    features.Limiter = security::NewConnLimiter(0, 1);
    start(quickTimings(), features);
    base::CapturedLog log;

    const int first = connectRaw(port_);
    char version[8];
    ASSERT_EQ(::recv(first, version, sizeof version, MSG_WAITALL), 8);  // admitted: the version line comes
    const int second = connectRaw(port_);
    EXPECT_EQ(readUntilClosed(second), "");
    ::close(second);
    ::close(first);

    auto nets = security::MakeIPNets({"127.0.0.1"});
    ASSERT_TRUE(nets);
    security::SetIPBlacklist(*nets);
    const int blocked = connectRaw(port_);
    EXPECT_EQ(readUntilClosed(blocked), "");
    ::close(blocked);
    security::SetIPBlacklist({});
    EXPECT_TRUE(log.contains("[WARN] SFTP connection from 127.0.0.1 refused: too many connections"));
    EXPECT_TRUE(log.contains("[WARN] SFTP connection from 127.0.0.1 refused: this address is not allowed"));
}

TEST_F(SftpServiceTest, ReportsAnUnreadableHostKey) {
    const fs::path key = base_ / "damaged_key";
    writeFile(key, "not a key\n");
    cfg_->SSHHostKey = key.string();
    auto service = PrepareSFTP(cfg_, mgr_, nullptr, Features{});
    ASSERT_FALSE(service);
    EXPECT_EQ(service.error().message(),
              "SSH host key: parse " + key.string() + ": not an unencrypted SSH private key");
    EXPECT_EQ(readFile(key), "not a key\n");
}

TEST_F(SftpServiceTest, ReportsAPortInUse) {
    auto taken = base::listenTCP("127.0.0.1", 0);
    ASSERT_TRUE(taken);
    cfg_->PortSFTP = taken->port;
    auto service = PrepareSFTP(cfg_, mgr_, nullptr, Features{});
    ::close(taken->fd);
    ASSERT_FALSE(service);
    const std::string addr = "127.0.0.1:" + std::to_string(taken->port);
    EXPECT_EQ(service.error().message(),
              "SFTP: listen on " + addr + ": listen tcp " + addr + ": bind: address already in use");
}

}  // namespace
}  // namespace tessaline::server
