// The commands' replies over a raw socket against a folder-backed driver.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace tessaline::ftpserver::testing {
namespace {

class Commands : public ::testing::Test {
protected:
    Commands() : c("127.0.0.1", f.port) {
        fs::create_directories(f.root / "docs" / "old");
        writeFile(f.root / "docs" / "a.txt", "alpha");
        writeFile(f.root / "top.txt", "0123456789");
        c.reply();
        c.login();
    }
    void expect(const std::string& line, int code, const std::string& text) {
        const Reply r = c.command(line);
        EXPECT_EQ(r.code, code) << line;
        EXPECT_EQ(r.text, text) << line;
    }
    // A listing command's bytes on a passive connection.
    std::string listing(const std::string& line) {
        const int data = c.openPassive();
        const Reply start = c.command(line);
        EXPECT_EQ(start.code, 150) << line << ": " << start.text;
        if (start.code != 150) {
            ::close(data);
            return "";
        }
        std::string got = readAll(data);
        const Reply done = c.reply();
        EXPECT_EQ(done.code, 226);
        EXPECT_EQ(done.text, "Closing data connection, sent " + std::to_string(got.size()) + " bytes");
        return got;
    }

    ServerFixture f;
    RawClient c;
};

TEST_F(Commands, SimpleReplies) {
    struct Case {
        const char* line;
        int code;
        const char* text;
    } cases[] = {
        {"NOOP", 200, "OK"},
        {"ALLO 100", 202, "Obsolete"},
        {"SYST", 215, "UNIX Type: L8"},
        {"TYPE I", 200, "Type set to binary"},
        {"TYPE a", 200, "Type set to ASCII"},
        {"TYPE A N", 500, "Invalid type"},
        {"TYPE", 500, "Invalid type"},
        {"STRU F", 200, "OK"},
        {"STRU R", 504, "STRU is an obsolete command"},
        {"MODE s", 200, "OK"},
        {"MODE B", 504, "MODE is an obsolete command"},
        {"CLNT test client 1.0", 200, "OK"},
        {"OPTS UTF8 ON", 200, "UTF8 mode enabled"},
        {"OPTS utf8 on", 200, "UTF8 mode enabled"},
        {"OPTS UTF8 OFF", 550, "Unsupported non-utf8 mode"},
        {"OPTS UTF8", 550, "Unknow params"},
        {"OPTS MLST type;", 550, "Unknow params"},
        {"PBSZ 0", 550, "Action not taken"},
        {"PROT P", 550, "Action not taken"},
        {"CCC x", 550, "Action not taken"},
        {"ADAT x", 550, "Action not taken"},
        {"PWD", 257, "\"/\" is the current directory"},
    };
    for (const auto& tc : cases) expect(tc.line, tc.code, tc.text);
}

TEST_F(Commands, ChangingDirectories) {
    expect("CWD ..", 250, "Directory changed to /");
    expect("CWD docs/old", 250, "Directory changed to /docs/old");
    expect("XPWD", 257, "\"/docs/old\" is the current directory");
    expect("CDUP", 250, "Directory changed to /docs");
    expect("XCUP", 250, "Directory changed to /");
    expect("XCWD /docs/a.txt", 550, "Directory change to /docs/a.txt is a file");
    expect("CWD nowhere", 550, "Directory change to /nowhere failed.");
    expect("PWD", 257, "\"/\" is the current directory");
}

TEST_F(Commands, MakingAndRemovingDirectories) {
    expect("MKD new", 257, "Directory created");
    EXPECT_TRUE(fs::is_directory(f.root / "new"));
    expect("XMKD new", 550, "Action not taken: file already exists");
    expect("RMD /", 550, "Directory / cannot be deleted");
    expect("RMD docs", 550, "Directory delete failed: directory not empty");
    // Removing the current directory moves the session to its parent.
    expect("CWD /new", 250, "Directory changed to /new");
    expect("XRMD /new", 250, "Directory deleted");
    expect("PWD", 257, "\"/\" is the current directory");
    expect("CWD /docs/old", 250, "Directory changed to /docs/old");
    expect("RMD ../old", 250, "Directory deleted");
    expect("PWD", 257, "\"/docs\" is the current directory");
}

TEST_F(Commands, DeletingRenamingAndFileFacts) {
    expect("SIZE top.txt", 213, "10");
    expect("SIZE missing.txt", 450, "path missing.txt not found");
    const Reply mdtm = c.command("MDTM top.txt");
    EXPECT_EQ(mdtm.code, 213);
    EXPECT_EQ(mdtm.text.size(), 14u);
    expect("MDTM missing.txt", 450, "File not available");

    // Every RNTO needs its own RNFR.
    expect("RNTO b.txt", 550, "Action not taken: rename: no source given");
    expect("RNFR missing.txt", 550, "Action not taken: file does not exist");
    expect("RNFR top.txt", 350, "Requested file action pending further information.");
    expect("RNTO renamed.txt", 250, "File renamed");
    EXPECT_TRUE(fs::exists(f.root / "renamed.txt"));
    expect("RNTO again.txt", 550, "Action not taken: rename: no source given");

    expect("DELE renamed.txt", 250, "File deleted");
    EXPECT_FALSE(fs::exists(f.root / "renamed.txt"));
    expect("DELE renamed.txt", 550, "File delete failed. ");
}

TEST_F(Commands, Listings) {
    const std::string detailed = listing("LIST -la");
    EXPECT_NE(detailed.find(" 1 owner group "), std::string::npos) << detailed;
    EXPECT_NE(detailed.find(" docs\r\n"), std::string::npos) << detailed;
    EXPECT_EQ(detailed.rfind("drwxrwxrwx", 0), 0u) << detailed;  // docs comes first, mode 0777 from Perm
    EXPECT_NE(detailed.find("-rwxrwxrwx 1 owner group           10 "), std::string::npos) << detailed;

    EXPECT_EQ(listing("LIST -al /docs"), listing("LIST docs"));
    EXPECT_EQ(listing("NLST"), "docs\r\ntop.txt\r\n");
    EXPECT_EQ(listing("NLST -l docs"), "a.txt\r\nold\r\n");

    const std::string machine = listing("MLSD docs");
    EXPECT_NE(machine.find(";Size=5; a.txt\n"), std::string::npos) << machine;
    EXPECT_EQ(machine.find('\r'), std::string::npos) << machine;
    EXPECT_EQ(machine.rfind("Type=file;Modify=", 0), 0u) << machine;

    // A file lists itself.
    EXPECT_NE(listing("LIST top.txt").find(" top.txt\r\n"), std::string::npos);

    c.openPassive();
    expect("NLST top.txt", 550, "top.txt is not a directory");
    expect("LIST nothing", 550, "file does not exist");
}

TEST_F(Commands, MachineEntryAndStatus) {
    c.send("MLST docs/a.txt");
    const std::string first = c.readLine();
    const std::string entry = c.readLine();
    const std::string last = c.readLine();
    EXPECT_EQ(first, "250-Start\n");
    EXPECT_EQ(entry.substr(0, 17), " Type=file;Modify");
    EXPECT_TRUE(entry.ends_with(";Size=5; a.txt\r\n")) << entry;
    EXPECT_EQ(last, "250 End\r\n");
    expect("MLST missing", 550, "file does not exist");

    const Reply status = c.command("STAT");
    EXPECT_EQ(status.code, 211);
    EXPECT_EQ(status.text.rfind(std::string(kDefaultName) + " FTP server status:\nVersion 2.0beta\nConnected to ", 0), 0u)
        << status.text;
    EXPECT_NE(status.text.find("\nLogged in alice\n"), std::string::npos);

    const Reply dir = c.command("STAT docs");
    EXPECT_EQ(dir.code, 213);
    EXPECT_EQ(dir.text.rfind("Status of /docs:\n", 0), 0u) << dir.text;
    EXPECT_NE(dir.text.find(" a.txt"), std::string::npos);
    expect("STAT nothing", 450, "path /nothing not found");
}

// Records what the notifiers hear, in order.
class RecordingNotifier : public Notifier {
public:
    void BeforeLoginUser(Context& ctx, const std::string& user) override { add(ctx, "before-login " + user); }
    void AfterUserLogin(Context& ctx, const std::string& user, const std::string&, bool ok, const base::Error& err) override {
        add(ctx, "after-login " + user + (ok ? " ok" : " refused") + (err ? " " + err.message() : ""));
    }
    void BeforePutFile(Context& ctx, const std::string& path) override { add(ctx, "before-put " + path); }
    void AfterFilePut(Context& ctx, const std::string& path, int64_t size, const base::Error&) override {
        add(ctx, "after-put " + path + " " + std::to_string(size));
    }
    void BeforeChangeCurDir(Context& ctx, const std::string& from, const std::string& to) override {
        add(ctx, "before-cwd " + from + " " + to);
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mu);
        return seen;
    }

private:
    void add(Context& ctx, std::string what) {
        std::lock_guard lock(mu);
        seen.push_back(ctx.Cmd + ": " + what);
    }
    std::mutex mu;
    std::vector<std::string> seen;
};

TEST(Notifiers, HearOperationsWithTheCommandNames) {
    ServerFixture f;
    auto notifier = std::make_shared<RecordingNotifier>();
    f.server->RegisterNotifer(notifier);
    fs::create_directory(f.root / "d");
    RawClient c("127.0.0.1", f.port);
    c.reply();
    c.command("USER alice");
    c.command("PASS wrong");
    c.command("USER blocked");
    EXPECT_EQ(c.command("PASS x").text, "Checking password error");
    c.login();
    c.command("XCWD d");
    c.command("CDUP");
    const int data = c.openPassive();
    c.command("APPE d/f.txt");
    sendAll(data, "xyz");
    c.reply();
    EXPECT_EQ(notifier->events(), (std::vector<std::string>{
                                      "USER: before-login alice",
                                      "PASS: after-login alice refused",
                                      "USER: before-login blocked",
                                      "PASS: after-login blocked refused ip blocked",
                                      "USER: before-login alice",
                                      "PASS: after-login alice ok",
                                      "CWD: before-cwd / /d",
                                      "CWD: before-cwd /d /",
                                      "APPE: before-put /d/f.txt",
                                      "APPE: after-put /d/f.txt 3",
                                  }));
}

}  // namespace
}  // namespace tessaline::ftpserver::testing
