#include "app/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/accounts.hpp"
#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "support/scratch.hpp"

namespace tessaline::app {
namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;

constexpr std::string_view kDamagedText = "the saved setup is damaged or was changed outside Tessaline";

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeAll(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

mode_t permissionOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

using testing::account;

// A setup that touches every kind of field.
Profile sample() {
    Profile p = DefaultProfile();
    p.Root = "/srv/share";
    p.FTP = {true, 2121};
    Account alice = account("alice", "$2a$10$alicehashalicehashalicehashalicehashalicehashalice");
    alice.Password = "typed but never stored";
    alice.Access = {"dashboard", "api"};
    Account bob = account("Bob", "$2a$10$bobhashbobhashbobhashbobhashbobhashbobhashbobhashb");
    bob.Protocols = {"sftp"};
    bob.Locked = true;
    p.Accounts = {alice, bob};
    p.IPBlacklist = {"10.0.0.0/8"};
    p.Webhooks = {{"notify", true, {"upload"}, "https://hooks.example/x", "*.pdf", false, "s3cret"}};
    return p;
}

Store openStore(const TempDir& dir) {
    auto store = Store::New(dir.str());
    if (!store) throw std::runtime_error(store.error().message());
    return *store;
}

TEST(StoreProfile, RoundTripKeepsHashesAndLeavesTheCallersSetup) {
    TempDir dir;
    Store store = openStore(dir);
    const Profile original = sample();
    ASSERT_FALSE(store.SaveProfile(original));
    EXPECT_EQ(original, sample());

    const std::string path = dir.file("profile.dat");
    const std::string first = readAll(path);
    EXPECT_EQ(first.substr(0, 5), std::string("TLPF\x01", 5));
    EXPECT_EQ(permissionOf(path), 0600u);

    Store::Loaded loaded = store.LoadProfile();
    ASSERT_FALSE(loaded.err) << loaded.err.message();
    EXPECT_TRUE(loaded.found);
    Profile expected = original;
    expected.Accounts[0].Password.clear();
    EXPECT_EQ(loaded.profile, expected);

    // A fresh nonce every time: the same setup never gives the same bytes.
    ASSERT_FALSE(store.SaveProfile(original));
    EXPECT_NE(readAll(path), first);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"profile.dat"});
}

TEST(StoreProfile, MissingFileGivesTheDefaultSetup) {
    TempDir dir;
    Store::Loaded loaded = openStore(dir).LoadProfile();
    EXPECT_FALSE(loaded.err);
    EXPECT_FALSE(loaded.found);
    EXPECT_EQ(loaded.profile, DefaultProfile());
}

TEST(StoreProfile, LoadingFillsZeroSettingsAndTakesHashesByExactName) {
    TempDir dir;
    // Only the old plain form lets a test write any stored setup it likes.
    writeAll(dir.file("profile.json"), R"({
        "ip": "", "bfMaxTries": 0, "bfBlockMin": 0, "api": {"enabled": true, "port": 0},
        "accounts": [{"user": "alice", "password": "left over"}, {"user": "bob"}, {"user": "carol"}],
        "passwordHashes": {"alice": "$2a$10$a", "Bob": "$2a$10$b", "carol": ""}})");
    Store::Loaded loaded = openStore(dir).LoadProfile();
    ASSERT_FALSE(loaded.err) << loaded.err.message();
    const Profile& p = loaded.profile;
    EXPECT_EQ(p.IP, "0.0.0.0");
    EXPECT_EQ(p.BFMaxTries, 5);
    EXPECT_EQ(p.BFBlockMin, 15);
    EXPECT_EQ(p.API.Port, 8080);
    EXPECT_TRUE(p.API.Enabled);
    ASSERT_EQ(p.Accounts.size(), 3u);
    EXPECT_EQ(p.Accounts[0].hash, "$2a$10$a");
    EXPECT_TRUE(p.Accounts[0].HasPassword);
    EXPECT_EQ(p.Accounts[0].Password, "");
    EXPECT_FALSE(p.Accounts[1].HasPassword);  // stored under "Bob", not "bob"
    EXPECT_FALSE(p.Accounts[2].HasPassword);  // empty hash
}

TEST(StoreProfile, DamagedFilesAreMovedAsideAndTheDefaultSetupIsUsed) {
    struct Case {
        std::string name;
        std::function<void(std::string&)> damage;
    };
    const std::vector<Case> cases = {
        {"nonce byte", [](std::string& b) { b[5] ^= 1; }},
        {"ciphertext byte", [](std::string& b) { b[17] ^= 0x80; }},
        {"tag byte", [](std::string& b) { b.back() ^= 1; }},
        {"too short", [](std::string& b) { b.resize(32); }},
        {"magic", [](std::string& b) { b[0] = 't'; }},
        {"version 0", [](std::string& b) { b[4] = 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Store store = openStore(dir);
        ASSERT_FALSE(store.SaveProfile(sample()));
        std::string bytes = readAll(dir.file("profile.dat"));
        c.damage(bytes);
        writeAll(dir.file("profile.dat"), bytes);

        base::CapturedLog log;
        Store::Loaded loaded = store.LoadProfile();
        EXPECT_TRUE(loaded.err.is(kProfileDamaged));
        EXPECT_EQ(loaded.err.message(), "saved profile: " + std::string(kDamagedText));
        EXPECT_FALSE(loaded.found);
        EXPECT_EQ(loaded.profile, DefaultProfile());
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"profile.bad"});
        EXPECT_EQ(readAll(dir.file("profile.bad")), bytes);
        EXPECT_EQ(log.messages(), std::vector<std::string>{"[WARN] Saved setup profile.dat: " +
                                                           std::string(kDamagedText) + ". It was moved to " +
                                                           dir.file("profile.bad") +
                                                           " and Tessaline uses a new setup."});
    }
}

TEST(StoreProfile, NewerFormatIsReportedAndLeftInPlace) {
    for (unsigned char version : {2, 255}) {
        TempDir dir;
        Store store = openStore(dir);
        ASSERT_FALSE(store.SaveProfile(sample()));
        std::string bytes = readAll(dir.file("profile.dat"));
        bytes[4] = static_cast<char>(version);
        writeAll(dir.file("profile.dat"), bytes);

        Store::Loaded loaded = store.LoadProfile();
        EXPECT_EQ(loaded.err.message(), "saved profile: the saved setup was written by a newer Tessaline (format " +
                                            std::to_string(version) + ")");
        EXPECT_FALSE(loaded.err.is(kProfileDamaged));
        EXPECT_EQ(loaded.profile, DefaultProfile());
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"profile.dat"});
        EXPECT_EQ(readAll(dir.file("profile.dat")), bytes);
    }
}

TEST(StoreProfile, SetAsideKeepsThreeCopiesNewestFirst) {
    TempDir dir;
    Store store = openStore(dir);
    base::CapturedLog quiet;
    for (int i = 1; i <= 4; ++i) {
        writeAll(dir.file("profile.dat"), "damaged " + std::to_string(i));
        EXPECT_TRUE(store.LoadProfile().err.is(kProfileDamaged));
    }
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"profile.bad", "profile.bad.1", "profile.bad.2"}));
    EXPECT_EQ(readAll(dir.file("profile.bad")), "damaged 4");
    EXPECT_EQ(readAll(dir.file("profile.bad.1")), "damaged 3");
    EXPECT_EQ(readAll(dir.file("profile.bad.2")), "damaged 2");
}

TEST(StoreProfile, SetAsideThatCannotMoveLogsAnErrorAndKeepsTheFile) {
    TempDir dir;
    Store store = openStore(dir);
    // Non-empty folders under every set-aside name: nothing can be rotated or
    // moved onto them.
    for (const char* name : {"profile.bad", "profile.bad.1", "profile.bad.2"})
        fs::create_directories(dir.path() / name / "inside");
    writeAll(dir.file("profile.dat"), "damaged");

    base::CapturedLog log;
    Store::Loaded loaded = store.LoadProfile();
    EXPECT_TRUE(loaded.err.is(kProfileDamaged));
    EXPECT_EQ(readAll(dir.file("profile.dat")), "damaged");
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0], "[ERROR] Saved setup profile.dat: " + std::string(kDamagedText) +
                                     "; could not move it aside: rename " + dir.file("profile.dat") + " " +
                                     dir.file("profile.bad") + ": is a directory");
}

// What opening a folder makes of an old plain "profile.json" beside each kind
// of "profile.dat".
TEST(StoreMigration, ConvertsThePlainSetupOnce) {
    enum class Sealed { None, Valid, Damaged, Newer };
    struct Case {
        std::string name;
        Sealed sealed;
        std::string json;
        std::vector<std::string> filesAfter;
        std::string rootAfter;  // of the loaded setup; empty: the sealed file must be byte for byte unchanged
        std::string logged;     // a fragment of the one line logged; empty: nothing logged
    };
    const std::string plain = R"({"root": "/from/json", "accounts": [{"user": "amy"}],
                                  "passwordHashes": {"amy": "$2a$10$amy"}})";
    const std::vector<Case> cases = {
        {"only the plain file", Sealed::None, plain, {"profile.dat"}, "/from/json", ""},
        {"a readable sealed file wins", Sealed::Valid, plain, {"profile.dat"}, "", ""},
        {"a damaged sealed file is set aside",
         Sealed::Damaged,
         plain,
         {"profile.bad", "profile.dat"},
         "/from/json",
         "[WARN] Saved setup profile.dat: " + std::string(kDamagedText)},
        {"a newer sealed file keeps both",
         Sealed::Newer,
         plain,
         {"profile.dat", "profile.json"},
         "",
         "[ERROR] Reading the saved setup: the saved setup was written by a newer Tessaline (format 2)"},
        {"invalid plain file is set aside", Sealed::None, "{\"root\": ", {"profile.json.bad"}, "",
         "[WARN] Saved setup profile.json: not valid JSON: "},
        {"wrong type in the plain file", Sealed::None, R"({"accounts": "amy"})", {"profile.json.bad"}, "",
         "[WARN] Saved setup profile.json: not valid JSON: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string sealedBefore;
        if (c.sealed != Sealed::None) {
            Profile saved = sample();
            saved.Root = "/from/sealed";
            ASSERT_FALSE(openStore(dir).SaveProfile(saved));
            sealedBefore = readAll(dir.file("profile.dat"));
            if (c.sealed == Sealed::Damaged) sealedBefore[20] ^= 1;
            if (c.sealed == Sealed::Newer) sealedBefore[4] = 2;
            writeAll(dir.file("profile.dat"), sealedBefore);
        }
        writeAll(dir.file("profile.json"), c.json);

        base::CapturedLog log;
        Store store = openStore(dir);
        const auto lines = log.messages();
        if (c.logged.empty()) {
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].substr(0, c.logged.size()), c.logged);
        }
        EXPECT_EQ(namesIn(dir.path()), c.filesAfter);
        if (c.json != plain) {
            EXPECT_EQ(readAll(dir.file("profile.json.bad")), c.json);
        }

        if (!c.rootAfter.empty()) {
            Store::Loaded loaded = store.LoadProfile();
            ASSERT_FALSE(loaded.err) << loaded.err.message();
            EXPECT_EQ(loaded.profile.Root, c.rootAfter);
            ASSERT_EQ(loaded.profile.Accounts.size(), 1u);
            EXPECT_EQ(loaded.profile.Accounts[0].hash, "$2a$10$amy");
        } else if (c.sealed != Sealed::None) {
            EXPECT_EQ(readAll(dir.file("profile.dat")), sealedBefore);
        }
    }
}

TEST(StoreSettings, LoadsOverDefaultsAndClamps) {
    struct Case {
        std::string name;
        std::optional<std::string> file;  // nullopt: no settings.json
        Settings want;
        bool warned;
    };
    auto with = [](auto change) {
        Settings s;
        change(s);
        return s;
    };
    const std::vector<Case> cases = {
        {"no file", std::nullopt, Settings{}, false},
        {"partial file keeps the other defaults", R"({"closeToTray": false, "language": "vi", "audit": true})",
         with([](Settings& s) {
             s.CloseToTray = false;
             s.Language = "vi";
             s.Audit = true;
         }),
         false},
        {"out of range", R"({"logMaxMB": 1048577, "logKeepDays": -1, "auditKeepDays": 36501})", Settings{}, false},
        {"negative sizes", R"({"logMaxMB": -1, "logKeepDays": 36501, "auditKeepDays": -1})", Settings{}, false},
        {"highest values kept", R"({"logMaxMB": 1048576, "logKeepDays": 36500, "auditKeepDays": 0})",
         with([](Settings& s) {
             s.LogMaxMB = 1048576;
             s.LogKeepDays = 36500;
             s.AuditKeepDays = 0;
         }),
         false},
        {"null keeps the defaults", "null", Settings{}, false},
        {"not JSON", "{closeToTray", Settings{}, true},
        {"wrong type drops every value", R"({"language": "vi", "audit": "yes"})", Settings{}, true},
        {"fraction", R"({"logMaxMB": 1.5})", Settings{}, true},
        {"beyond 64 bits", R"({"logKeepDays": 1e300})", Settings{}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.file) writeAll(dir.file("settings.json"), *c.file);
        base::CapturedLog log;
        EXPECT_EQ(openStore(dir).LoadSettings(), c.want);
        const auto lines = log.messages();
        if (c.warned) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(lines[0].starts_with("[WARN] settings.json is damaged and was ignored: ")) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

TEST(StoreSettings, SavesIndentedInFieldOrderAndReadsBack) {
    TempDir dir;
    Store store = openStore(dir);
    Settings s;
    s.Language = "pt";
    s.LogDir = "/var/log/<tessaline>";
    s.LogKeepDays = 30;
    ASSERT_FALSE(store.SaveSettings(s));
    EXPECT_EQ(readAll(dir.file("settings.json")),
              "{\n"
              "  \"closeToTray\": true,\n"
              "  \"startServersAtLogin\": false,\n"
              "  \"trayNoticeShown\": false,\n"
              "  \"language\": \"pt\",\n"
              "  \"logDir\": \"/var/log/\\u003ctessaline\\u003e\",\n"
              "  \"logMaxMB\": 1024,\n"
              "  \"logKeepDays\": 30,\n"
              "  \"audit\": false,\n"
              "  \"auditKeepDays\": 365\n"
              "}");
    EXPECT_EQ(permissionOf(dir.file("settings.json")), 0600u);
    EXPECT_EQ(store.LoadSettings(), s);
}

TEST(StoreLockHash, TrimsRemovesAndToleratesAbsence) {
    TempDir dir;
    Store store = openStore(dir);
    EXPECT_EQ(store.LoadLockHash(), "");
    EXPECT_FALSE(store.SaveLockHash(""));  // nothing to remove

    ASSERT_FALSE(store.SaveLockHash("$2a$10$lockhash"));
    EXPECT_EQ(permissionOf(dir.file("lock")), 0600u);
    EXPECT_EQ(store.LoadLockHash(), "$2a$10$lockhash");

    writeAll(dir.file("lock"), " \t$2a$10$edited by hand\r\n");
    EXPECT_EQ(store.LoadLockHash(), "$2a$10$edited by hand");

    ASSERT_FALSE(store.SaveLockHash(""));
    EXPECT_FALSE(fs::exists(dir.file("lock")));
    EXPECT_EQ(store.LoadLockHash(), "");
}

TEST(StoreAtomicWrite, ReplacesWithOwnerOnlyFileAndLeavesNoTemporaryFile) {
    TempDir dir;
    const std::string target = dir.file("settings.json");
    writeAll(target, "old");
    ::chmod(target.c_str(), 0644);
    ASSERT_FALSE(writeFileAtomic(target, "new content"));
    EXPECT_EQ(readAll(target), "new content");
    EXPECT_EQ(permissionOf(target), 0600u);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"settings.json"});

    // A rename that cannot happen: the target is a folder with something in it.
    fs::create_directories(dir.path() / "busy" / "inside");
    EXPECT_TRUE(writeFileAtomic(dir.file("busy"), "x"));
    EXPECT_TRUE(fs::exists(dir.path() / "busy" / "inside"));
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"busy", "settings.json"}));

    EXPECT_TRUE(writeFileAtomic(dir.file("missing/settings.json"), "x").is(base::kNotExist));
}

TEST(StoreFolders, DefaultDirIsCreatedOwnerOnlyAndLogsGoToTheStateFolder) {
    TempDir root;
    ScopedEnv config("XDG_CONFIG_HOME", root.file("config"));
    ScopedEnv state("XDG_STATE_HOME", root.file("state"));

    auto defaultDir = DefaultDir();
    ASSERT_TRUE(defaultDir) << defaultDir.error().message();
    EXPECT_EQ(*defaultDir, root.file("config") + "/Tessaline");
    auto store = Store::New(*defaultDir);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ(permissionOf(*defaultDir) & 0077, 0u);
    EXPECT_EQ(store->DefaultLogDir(), root.file("state") + "/Tessaline/logs");

    // The same folder written differently is still the default one.
    fs::create_directories(root.path() / "CONFIG" / "tessaline");
    EXPECT_EQ(Store::New(root.file("CONFIG") + "/./tessaline/")->DefaultLogDir(),
              root.file("state") + "/Tessaline/logs");

    auto elsewhere = Store::New(root.file("portable/data"));
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->DefaultLogDir(), root.file("portable/data") + "/logs");

    // Without any known state folder the logs stay beside the setup.
    ScopedEnv noState("XDG_STATE_HOME", std::nullopt);
    ScopedEnv noHome("HOME", std::nullopt);
    EXPECT_EQ(store->DefaultLogDir(), *defaultDir + "/logs");
}

TEST(StoreFolders, NoDefaultDirWithoutConfigFolderOrHome) {
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_FALSE(DefaultDir());
}

TEST(StoreFolders, NewFailsWhenTheFolderCannotBeMade) {
    TempDir dir;
    writeAll(dir.file("file"), "x");
    EXPECT_FALSE(Store::New(dir.file("file") + "/data"));
}

TEST(StoreSealing, KeyDerivationAndFileLayout) {
    std::array<uint8_t, 32> input1{};
    std::array<uint8_t, 32> input2{};
    for (size_t i = 0; i < 32; ++i) {
        input1[i] = static_cast<uint8_t>(i);
        input2[i] = static_cast<uint8_t>(0x40 + i);
    }
    const std::string key = setupSealingKey(input1, input2);
    // SHA-256 of (input1[i] XOR input2[31 - i]) for every i, then "TLPF".
    EXPECT_EQ(base::hexEncode(key), "8aca6bee0ddcd8f46c6a5b2ec7d34340a774290ff5747f10e98c5770819d4d79");

    storedProfile stored{sample(), {{"alice", "$2a$10$a"}, {"Bob", "$2a$10$b"}}};
    auto sealed = sealProfile(stored, key);
    ASSERT_TRUE(sealed) << sealed.error().message();
    const std::string& bytes = *sealed;

    // Opened by hand: header as additional data, the nonce after it.
    auto plain = base::aesGcmOpen(key, bytes.substr(5, 12), bytes.substr(17), bytes.substr(0, 5));
    ASSERT_TRUE(plain);
    EXPECT_EQ(bytes.size(), 17 + plain->size() + 16);
    const auto json = base::OrderedJson::parse(*plain);
    EXPECT_EQ(json.at("root"), "/srv/share");
    EXPECT_EQ(json.at("passwordHashes"), (base::OrderedJson{{"Bob", "$2a$10$b"}, {"alice", "$2a$10$a"}}));
    EXPECT_FALSE(json.at("accounts").at(0).contains("password"));
    EXPECT_EQ(plain->find("typed but never stored"), std::string::npos);

    auto opened = openProfile(bytes, key);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->Hashes, stored.Hashes);
    EXPECT_EQ(opened->profile.Webhooks, stored.profile.Webhooks);

    input2[0] ^= 1;
    auto wrongKey = openProfile(bytes, setupSealingKey(input1, input2));
    ASSERT_FALSE(wrongKey);
    EXPECT_TRUE(wrongKey.error().is(kProfileDamaged));
    EXPECT_EQ(wrongKey.error().message(), kDamagedText);
}

}  // namespace
}  // namespace tessaline::app
