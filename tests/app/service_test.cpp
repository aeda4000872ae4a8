// The desktop service: setup versions and saving, starting and stopping the
// servers, taking admin-API changes back, the lock guard, start failures in
// words a user can act on, and the texts shown for listening addresses.
#include "app/service.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "app/service_access.hpp"
#include "app/service_fixture.hpp"
#include "auth/password.hpp"
#include "base/listen.hpp"
#include "base/log.hpp"
#include "engine/engine.hpp"
#include "support/scratch.hpp"

using namespace tessaline;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using app::Service;
using app::ServiceTestAccess;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using namespace app::testing;

// The tests compare whole messages, so any change to this wording in the service has to be made
// here too. Each guarded call on a locked service must give exactly this text.
constexpr std::string_view kLocked = "Tessaline is locked: enter the app password to continue";
// The answer to a save whose version number is no longer the service's current one. It is expected
// both after a second save and after a change taken back from the engine.
constexpr std::string_view kChangedElsewhere =
    "the setup was changed elsewhere since it was loaded, for example through the admin API; reload it before "
    "saving";

// Walks the version check from both sides. Two copies are loaded at one version; the first save is
// accepted and moves the count on, so the second copy, still holding the old number, is turned
// away instead of overwriting the first.
TEST(ServiceSave, SecondCopyLoadedAtTheSameVersionIsRefused) {
    Fixture f;
    auto s = f.service();
    const uint64_t loadedAt = s->State().ProfileVersion;

    ASSERT_EQ(s->SaveProfile(f.ftpSetup(2121), loadedAt).message(), "");
    EXPECT_EQ(s->State().ProfileVersion, loadedAt + 1);

    // This copy adds bob but is passed with the version from before the first save, now one
    // behind. Bob must therefore be missing from everything checked below.
    app::Profile other = f.ftpSetup(2121);
    other.Accounts.push_back(account("bob", "bob-password"));
    base::Error stale = s->SaveProfile(other, loadedAt);
    EXPECT_EQ(stale.message(), kChangedElsewhere);

    // What the user interface gets back never carries a secret.
    auto shown = s->Profile();
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->Accounts.size(), 1u);
    EXPECT_EQ(shown->Accounts[0].User, "alice");
    EXPECT_TRUE(shown->Accounts[0].HasPassword);
    // HasPassword is the one trace of the password that may come out. The hash is emptied as well
    // as the plain text, while the copy on disk, read further down, must still hold the hash.
    EXPECT_TRUE(shown->Accounts[0].hash.empty());
    EXPECT_TRUE(shown->Accounts[0].Password.empty());

    // The saved setup outlives the service, hashes included.
    auto loaded = f.store.LoadProfile();
    ASSERT_TRUE(loaded.found);
    ASSERT_EQ(loaded.profile.Accounts.size(), 1u);
    EXPECT_TRUE(auth::VerifyPassword(loaded.profile.Accounts[0].hash, "alice-password"));

    auto saved = f.auditOf("app.setup_saved");
    // Two saves were called but one record is expected: the refusal of the stale copy is not
    // recorded as a saved setup.
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].outcome, "success");
    EXPECT_NE(saved[0].detail.find("added=alice"), std::string::npos) << saved[0].detail;
    EXPECT_GE(f.host->count("state"), 1u);
}

// A save that cannot reach the disk must leave the service holding what the disk last held. The
// first save succeeds and sets that state; the second is made to fail.
TEST(ServiceSave, FailedWriteRestoresThePreviousSetupAndRaisesTheVersion) {
    Fixture f;
    auto s = f.service();
    ASSERT_EQ(s->SaveProfile(f.ftpSetup(2121), s->State().ProfileVersion).message(), "");
    const uint64_t before = s->State().ProfileVersion;

    // A folder in the way of the setup file makes the write fail.
    const fs::path target = fs::path(f.store.Dir()) / "profile.dat";
    // The file has to go first, as a folder cannot be created under its name otherwise. The
    // subfolder keeps the new folder from being empty, so neither opening it for writing nor
    // renaming a file over it can succeed.
    fs::remove(target);
    fs::create_directories(target / "in-the-way");

    app::Profile changed = f.ftpSetup(2121);
    changed.Accounts.push_back(account("bob", "bob-password"));
    base::Error err = s->SaveProfile(changed, before);
    ASSERT_TRUE(err);

    // The count moves forward by two and does not return to its old value. If it was 1 before, it
    // is 3 now, so a copy loaded at 1 or at 2 is refused as stale even though the setup itself is
    // back to what it was.
    EXPECT_EQ(s->State().ProfileVersion, before + 2);
    auto shown = s->Profile();
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->Accounts.size(), 1u);
    EXPECT_EQ(shown->Accounts[0].User, "alice");

    auto saved = f.auditOf("app.setup_saved");
    // Index 0 belongs to the successful save above. The failed one is recorded with the change
    // that was attempted, bob included, although that change was undone.
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[1].outcome, "failure");
    EXPECT_EQ(saved[1].error, err.message());
    EXPECT_NE(saved[1].detail.find("added=bob"), std::string::npos) << saved[1].detail;
}

TEST(ServiceSharing, StartStopAndTheirAuditLines) {
    Fixture f;
    auto s = f.service();
    // Shared with the listener: the engine's waiter may still call it after
    // this test has returned.
    struct Seen {
        std::mutex mu;
        std::vector<app::State> states;
    };
    auto seen = std::make_shared<Seen>();
    // The lambda holds its own reference to the shared state, and the mutex guards the list
    // because calls may come from another thread than the one reading it.
    s->Watch([seen](const app::State& st) {
        std::lock_guard lock(seen->mu);
        seen->states.push_back(st);
    });

    const int port = freePort();
    const uint64_t loadedAt = s->State().ProfileVersion;
    // Start takes the setup and its version just as SaveProfile does, and a successful start also
    // saves, which is why the version is one higher afterwards.
    ASSERT_EQ(s->Start(f.ftpSetup(port), loadedAt).message(), "");

    app::State st = s->State();
    EXPECT_TRUE(st.Running);
    EXPECT_EQ(st.Listening, std::vector<std::string>{"FTP 127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(st.ProfileVersion, loadedAt + 1);
    EXPECT_EQ(st.Version, "27.1.1");
    {
        // The lock lives only in this block. Later calls such as Stop may call the listener again,
        // and it takes the same mutex.
        std::lock_guard lock(seen->mu);
        ASSERT_FALSE(seen->states.empty());
        EXPECT_TRUE(seen->states.back().Running);
    }

    // Webhooks are kept off this program's own ports while it shares.
    auto guard = events::CurrentSelfTargetGuard();
    ASSERT_TRUE(guard);
    // The guard answers true for an address and port that a webhook must not be sent to, here the
    // FTP port just opened.
    EXPECT_TRUE(guard("127.0.0.1", port));

    auto live = s->LiveProfile();
    ASSERT_TRUE(live);
    ASSERT_EQ(live->Accounts.size(), 1u);
    EXPECT_TRUE(live->Accounts[0].hash.empty());

    // The started setup is the saved one from now on.
    ASSERT_TRUE(f.store.LoadProfile().found);

    // The version passed is the current one, so the refusal can come only from the running servers
    // and not from a stale copy.
    EXPECT_EQ(s->Start(f.ftpSetup(port), st.ProfileVersion).message(), "the servers are already running");
    EXPECT_EQ(s->StartSaved().message(), "the servers are already running");

    ASSERT_EQ(s->Stop().message(), "");
    st = s->State();
    EXPECT_FALSE(st.Running);
    EXPECT_TRUE(st.Listening.empty());
    // Stopping must also take the guard away, or webhooks would still be kept off a port that this
    // program no longer holds.
    EXPECT_FALSE(events::CurrentSelfTargetGuard());
    live = s->LiveProfile();
    ASSERT_TRUE(live);
    // With nothing running the live setup is a default Profile and not an error, so callers have
    // to look at State to tell a stopped service from an empty setup.
    EXPECT_EQ(*live, app::Profile{});

    auto started = f.auditOf("app.sharing_started");
    // One successful Start and two refused ones: each attempt leaves a record. The third is from
    // StartSaved, whose detail begins with the sign-in mark; rfind with position 0 tests for
    // exactly that prefix.
    ASSERT_EQ(started.size(), 3u);
    EXPECT_EQ(started[0].outcome, "success");
    EXPECT_NE(started[0].detail.find("listening=FTP 127.0.0.1:" + std::to_string(port)), std::string::npos);
    EXPECT_EQ(started[1].error, "the servers are already running");
    EXPECT_EQ(started[2].detail.rfind("at sign-in; ", 0), 0u) << started[2].detail;
    auto stopped = f.auditOf("app.sharing_stopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].outcome, "success");

    // The trail just written checks out, and the check is recorded too.
    auto check = s->VerifyAudit();
    ASSERT_TRUE(check);
    EXPECT_TRUE(check->OK) << check->Problem;
    EXPECT_GE(check->Files, 1);
    auto verified = f.auditOf("app.audit_verified");
    ASSERT_EQ(verified.size(), 1u);
    // The record repeats the counts that the caller was given, so the two must be built from the
    // same check.
    EXPECT_EQ(verified[0].detail, base::format("%d file(s), %d record(s)", check->Files, check->Records));

    // The saved setup starts again at the next sign-in.
    ASSERT_EQ(s->StartAtLogin().message(), "");
    EXPECT_TRUE(s->State().Running);
    ASSERT_EQ(s->ServiceShutdown().message(), "");
    EXPECT_FALSE(s->State().Running);
}

// Stop may be called at any time: with no servers it is a success with an empty detail, not an
// error, and the request is still recorded.
TEST(ServiceSharing, StopWithNothingRunningSucceedsAndIsAudited) {
    Fixture f;
    auto s = f.service();
    EXPECT_EQ(s->Stop().message(), "");
    auto stopped = f.auditOf("app.sharing_stopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].outcome, "success");
    EXPECT_EQ(stopped[0].detail, "");
}

TEST(ServiceSharing, PortInUseIsExplainedAndNothingChanges) {
    Fixture f;
    auto s = f.service();
    // Port 0 lets the system choose a free port, and the socket stays open across Start, so the
    // bind inside Start is certain to collide. It is a bare descriptor and has to be closed by
    // hand.
    auto busy = base::listenTCP("127.0.0.1", 0);
    ASSERT_TRUE(busy);
    const uint64_t loadedAt = s->State().ProfileVersion;

    base::Error err = s->Start(f.ftpSetup(busy->port), loadedAt);
    ::close(busy->fd);

    // The full text the engine gives, with the port named twice. The friendly message names it
    // once more in front and keeps this text in brackets, so the cause is not lost to someone
    // reading the report.
    const std::string original = base::format(
        "FTP: listen on 127.0.0.1:%d: listen tcp 127.0.0.1:%d: bind: address already in use", busy->port, busy->port);
    EXPECT_EQ(err.message(), base::format("another program already uses port %d; choose a different port under "
                                          "Advanced (%s)",
                                          busy->port, original));
    // Rewording must not drop the kind of the error, as callers test the kind and not the words.
    EXPECT_TRUE(err.is(base::kAddrInUse));
    EXPECT_FALSE(s->State().Running);
    // A failed start saves nothing: the version stands still, so the copy at loadedAt can be
    // corrected and started again without a reload.
    EXPECT_EQ(s->State().ProfileVersion, loadedAt);
    EXPECT_FALSE(events::CurrentSelfTargetGuard());
    auto started = f.auditOf("app.sharing_started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].outcome, "failure");
    EXPECT_EQ(started[0].error, err.message());
}

// Changes are made straight on the running engine, as the admin API would make them, and the sync
// is then called by hand. That way the test need not wait for the service to notice them.
TEST(ServiceSharing, AdminAPIChangesComeBackIntoTheSavedSetup) {
    Fixture f;
    auto s = f.service();
    const int port = freePort();
    ASSERT_EQ(s->Start(f.ftpSetup(port), s->State().ProfileVersion).message(), "");
    const uint64_t loadedAt = s->State().ProfileVersion;

    // This reference outlives the engine's time in the service. It is used again at the end, when
    // the service has moved on to another engine.
    auto eng = ServiceTestAccess::engine(*s);
    ASSERT_TRUE(eng);
    const std::string root = eng->Config()->Root;
    struct HomeCase {
        std::string user, home, want;
    };
    // The engine holds full paths while the setup holds them relative to the root. An empty home
    // means the default folder, whose name is the user's in lower case, so Zed at root/zed gives
    // an empty text. The root itself must then be written as a dot, since empty is already taken.
    const std::vector<HomeCase> homes = {
        {"Zed", root + "/zed", ""},                 // the default folder, named after the user
        {"bob", root + "/team/bob-files", "team/bob-files"},
        {"carol", root, "."},
    };
    for (const auto& c : homes) {
        auth::Account a;
        a.User = c.user;
        a.Pass = "a-password";
        a.Home = c.home;
        a.Perm.Read = true;
        a.ResourcePerm.Sessions = true;
        a.ResourcePerm.Dashboard = true;
        ASSERT_FALSE(eng->UserManager()->AddAccount(a)) << c.user;
    }
    {
        // The servers are running and may read the configuration, so the list is replaced under
        // its write lock. The block ends the lock before the sync reads the same list.
        auto write = eng->Config()->WriteLock();
        eng->Config()->IPBlacklist = {"10.0.0.0/8"};
    }
    ServiceTestAccess::syncFromEngine(*s, eng);

    // Three accounts and a blocked range arrive in one sync and count as one change.
    EXPECT_EQ(s->State().ProfileVersion, loadedAt + 1);
    auto shown = s->Profile();
    ASSERT_TRUE(shown);
    std::vector<std::string> users;
    for (const auto& a : shown->Accounts) users.push_back(a.User);
    // The order ignores case: a plain comparison of characters would put Zed before alice, and the
    // order of adding would put him before bob.
    EXPECT_EQ(users, (std::vector<std::string>{"alice", "bob", "carol", "Zed"}));
    for (const auto& c : homes) {
        auto it = std::find_if(shown->Accounts.begin(), shown->Accounts.end(),
                               [&](const app::Account& a) { return a.User == c.user; });
        ASSERT_NE(it, shown->Accounts.end());
        EXPECT_EQ(it->Home, c.want) << c.user;
        EXPECT_TRUE(it->HasPassword);
        EXPECT_TRUE(it->hash.empty());
        // The two ResourcePerm flags come back as names in the Access list. Perm.Read is a file
        // permission and does not appear there.
        EXPECT_EQ(it->Access, (std::vector<std::string>{"dashboard", "sessions"}));
    }
    EXPECT_EQ(shown->IPBlacklist, std::vector<std::string>{"10.0.0.0/8"});
    EXPECT_EQ(s->LiveProfile()->Accounts.size(), 4u);

    // On disk too, with the hashes the servers use.
    auto loaded = f.store.LoadProfile();
    ASSERT_EQ(loaded.profile.Accounts.size(), 4u);
    // The three added accounts share one password, so the check holds for index 1 whichever of
    // them is stored there; alice's password is a different one.
    EXPECT_TRUE(auth::VerifyPassword(loaded.profile.Accounts[1].hash, "a-password"));

    // A copy loaded before the change can no longer be saved.
    EXPECT_EQ(s->SaveProfile(f.ftpSetup(port), loadedAt).message(), kChangedElsewhere);

    // A stopped engine's late changes are ignored.
    ASSERT_EQ(s->Stop().message(), "");
    ASSERT_EQ(s->Start(f.ftpSetup(port), s->State().ProfileVersion).message(), "");
    const uint64_t now = s->State().ProfileVersion;
    // The service now runs a new engine, so the old one handed in here must be recognised as not
    // the current one. Otherwise its bob, carol and Zed would come back into a setup just started
    // without them.
    ServiceTestAccess::syncFromEngine(*s, eng);
    EXPECT_EQ(s->State().ProfileVersion, now);
    EXPECT_EQ(s->Stop().message(), "");
}

TEST(ServiceSignIn, RetriesWhileTheAddressIsMissingAndYieldsToTheUser) {
    // An address this computer does not have fails like a network that is
    // not up yet.
    Fixture f(false);
    auto s = f.service();
    // The address comes from a block reserved for documentation, so no computer should own it and
    // the bind fails with the error looked for below.
    const app::Profile setup = f.ftpSetup(freePort(), "192.0.2.1");
    ASSERT_EQ(s->SaveProfile(setup, s->State().ProfileVersion).message(), "");

    {
        base::CapturedLog log;
        // Two tries with no wait between them. The first failure announces a retry, the second
        // returns its error; a count of one shows that nothing is announced after the last try.
        base::Error err = s->StartAtSignIn(2, 0ms);
        EXPECT_NE(err.message().find("cannot assign requested address"), std::string::npos) << err.message();
        auto messages = log.messages();
        EXPECT_EQ(std::count(messages.begin(), messages.end(), "[INFO] The network is not ready yet; trying again in 0s"),
                  1);
    }

    // The user stops sharing while the retry waits: the loop gives up quietly.
    // Log outputs run under the logger's lock, so the user's Stop comes from
    // a thread of its own once the retry is announced; the wait leaves it
    // ample time.
    struct AnnounceRetry final : base::LogOutput {
        // The latch opens once. fetch_add returns the old value, so only the first announcement
        // counts it down; taking a latch below zero is undefined.
        std::latch announced{1};
        std::atomic<int> retries = 0;
        void write(std::string_view line) override {
            if (line.find("The network is not ready yet") == std::string_view::npos) return;
            if (retries.fetch_add(1) == 0) announced.count_down();
        }
    };
    auto output = std::make_shared<AnnounceRetry>();
    // The logger is shared by the whole program, so its outputs are kept and put back for the
    // tests that follow.
    const auto previous = base::logger().outputs();
    base::logger().setOutputs({output});
    std::thread user([&] {
        output->announced.wait();
        EXPECT_FALSE(s->Stop());
    });
    base::Error err = s->StartAtSignIn(2, 3s);
    // The thread uses locals of this test by reference and must end before they do, and before the
    // old outputs return.
    user.join();
    base::logger().setOutputs(previous);
    // Left alone, the second try would fail on the address as before. Coming back without an error
    // therefore shows that the Stop ended the loop during its wait.
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(output->retries.load(), 1);
}

TEST(ServiceLock, LockedServiceHidesDetailsAndRefusesGuardedCalls) {
    Fixture f;
    const int port = freePort();
    {
        app::Profile saved = f.ftpSetup(port);
        // The store is written directly because the lock must already be on disk when the service
        // is made. That skips the hashing a save through the service includes, so it is done here.
        ASSERT_FALSE(saved.hashPasswords(nullptr));
        ASSERT_FALSE(f.store.SaveProfile(saved));
        auto hash = auth::HashPassword("app-password");
        ASSERT_TRUE(hash);
        ASSERT_FALSE(f.store.SaveLockHash(*hash));
    }
    auto logs = std::make_shared<app::LogBuffer>();
    auto s = Service::New(f.host, f.store, logs);

    // Sharing at sign-in goes on while the app is locked.
    ASSERT_EQ(s->StartAtLogin().message(), "");
    app::State st = s->State();
    EXPECT_TRUE(st.Running);
    EXPECT_TRUE(st.Locked);
    EXPECT_TRUE(st.LockEnabled);
    // The servers do run, but while locked the state gives away neither their addresses nor an
    // error text.
    EXPECT_TRUE(st.Listening.empty());
    EXPECT_TRUE(st.Error.empty());

    EXPECT_EQ(s->Profile().error().message(), kLocked);
    EXPECT_EQ(s->LiveProfile().error().message(), kLocked);
    // The version is the current one, so it is the lock that refuses this save and the start below
    // it.
    EXPECT_EQ(s->SaveProfile(f.ftpSetup(port), st.ProfileVersion).message(), kLocked);
    EXPECT_EQ(s->Start(f.ftpSetup(port), st.ProfileVersion).message(), kLocked);
    EXPECT_EQ(s->StartSaved().message(), kLocked);
    EXPECT_EQ(s->Stop().message(), kLocked);
    EXPECT_EQ(s->PickFolder().error().message(), kLocked);
    EXPECT_EQ(s->PickFile().error().message(), kLocked);
    EXPECT_EQ(s->VerifyAudit().error().message(), kLocked);
    // Addresses and Logs return plain lists with no place for an error, so a locked service
    // answers with nothing. A new log line is not passed on to the host either.
    EXPECT_TRUE(s->Addresses().empty());
    logs->Write("2026/01/02 03:04:05 [INFO] something\n");
    EXPECT_TRUE(s->Logs().empty());
    EXPECT_EQ(f.host->count("log"), 0u);
    EXPECT_TRUE(s->State().Running);

    // Shutdown is not behind the lock, unlike Stop: the program must be able to end its servers
    // while nobody has entered the password.
    ASSERT_EQ(s->ServiceShutdown().message(), "");
}

TEST(ServiceHost, DialogsLogLinesAndStateEvents) {
    Fixture f;
    auto logs = std::make_shared<app::LogBuffer>();
    auto s = Service::New(f.host, f.store, logs);
    EXPECT_EQ(*s->PickFolder(), "Choose a folder");
    // The fixture's host answers with what it was asked, joined by bars, so these texts check the
    // title, the filter's name and its patterns.
    EXPECT_EQ(*s->PickFile(), "Choose a file|PEM files|*.pem;*.key;*.crt");

    logs->Write("2026/01/02 03:04:05 [INFO] one\n");
    EXPECT_EQ(f.host->count("log"), 1u);
    // The line reaches the host as it is written, and the kept copy has lost its line break.
    EXPECT_EQ(s->Logs().back(), "2026/01/02 03:04:05 [INFO] one");

    app::HeadlessHost headless;
    auto autostart = headless.AutostartEnabled();
    ASSERT_TRUE(autostart);
    // A host without a desktop can truthfully say that autostart is off, so this question succeeds
    // while the requests to do something fail.
    EXPECT_FALSE(*autostart);
    EXPECT_EQ(headless.PickFolder("x").error().message(), "not available");
    EXPECT_EQ(headless.OpenURL("https://example.com").message(), "not available");
    EXPECT_EQ(headless.SetAutostart(true).message(), "not available");
}

TEST(ServiceState, LanguageFollowsTheSettingThenTheSystem) {
    struct Case {
        std::optional<std::string> lcAll, lcMessages, lang;
        std::string setting, wantLanguage, wantDetected;
    };
    // The state reports two languages. With a Chinese system and the setting ko, Language is ko
    // while DetectedLanguage stays zh; with the unknown setting xx both are zh. A system language
    // without a translation, such as German, gives en.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, "pt_BR.UTF-8", "", "pt", "pt"},
        {std::nullopt, std::nullopt, "de_DE.UTF-8", "", "en", "en"},
        {"ja_JP.UTF-8", std::nullopt, "ko_KR.UTF-8", "", "ja", "ja"},
        {std::nullopt, "vi_VN", "ko_KR.UTF-8", "", "vi", "vi"},
        {std::nullopt, std::nullopt, "zh_CN.UTF-8", "ko", "ko", "zh"},
        {std::nullopt, std::nullopt, "zh_CN.UTF-8", "xx", "zh", "zh"},
        {std::nullopt, std::nullopt, std::nullopt, "", "en", "en"},
    };
    for (const auto& c : cases) {
        // The variables are set before the service exists and put back at the end of each round,
        // so one case cannot colour the next.
        ScopedEnv all("LC_ALL", c.lcAll), messages("LC_MESSAGES", c.lcMessages), lang("LANG", c.lang);
        Fixture f(false);
        app::Settings settings = f.store.LoadSettings();
        settings.Language = c.setting;
        ASSERT_FALSE(f.store.SaveSettings(settings));
        app::State st = f.service()->State();
        EXPECT_EQ(st.Language, c.wantLanguage) << c.lang.value_or("-") << " " << c.setting;
        EXPECT_EQ(st.DetectedLanguage, c.wantDetected) << c.lang.value_or("-");
    }
}

// The comparison is on the text, so a renamed, moved or dropped key fails it. Fields left alone
// here, such as channel and locked, must still be written with their defaults.
TEST(ServiceState, JSONFormKeepsItsKeysInOrder) {
    app::State st;
    st.Running = true;
    st.Listening = {"FTP 10.0.0.2:2121"};
    st.Error = "x";
    st.Language = "en";
    st.DetectedLanguage = "vi";
    st.Version = "27.1.1";
    st.ProfileVersion = 7;
    EXPECT_EQ(base::OrderedJson(st).dump(),
              R"({"running":true,"listening":["FTP 10.0.0.2:2121"],"error":"x","lockEnabled":false,"locked":false,)"
              R"("language":"en","detectedLanguage":"vi","version":"27.1.1","channel":"","profileVersion":7})");
}

TEST(ServiceStartErrors, FriendlyMessagesNameThePortAndKeepTheCause) {
    struct Case {
        std::string message, want;
    };
    // The port is taken from the address in the text, also when the host part is empty or is IPv6
    // in brackets: [::1]:80 gives 80. A leading "admin API:" turns the advice to the API settings,
    // and the Windows wordings are understood as well. Without an address it says "this port", and
    // an unknown text passes through unchanged.
    const std::vector<Case> cases = {
        {"listen tcp 0.0.0.0:21: bind: address already in use",
         "another program already uses port 21; choose a different port under Advanced "
         "(listen tcp 0.0.0.0:21: bind: address already in use)"},
        {"listen tcp4 :990: bind: Only one usage of each socket address is normally permitted",
         "another program already uses port 990; choose a different port under Advanced "
         "(listen tcp4 :990: bind: Only one usage of each socket address is normally permitted)"},
        {"listen tcp 0.0.0.0:22: bind: permission denied",
         "port 22 is blocked or needs administrator rights; choose a port above 1024 under Advanced "
         "(listen tcp 0.0.0.0:22: bind: permission denied)"},
        {"admin API: listen on 127.0.0.1:8080: listen tcp 127.0.0.1:8080: bind: address already in use",
         "another program already uses the API port 8080; choose a different API port in API & webhooks "
         "(admin API: listen on 127.0.0.1:8080: listen tcp 127.0.0.1:8080: bind: address already in use)"},
        {"admin API: listen tcp [::1]:80: bind: An attempt was made in a way forbidden by its access permissions",
         "the API port 80 is blocked or needs administrator rights; choose a port above 1024 in API & webhooks "
         "(admin API: listen tcp [::1]:80: bind: An attempt was made in a way forbidden by its access permissions)"},
        {"bind: address already in use",
         "another program already uses this port; choose a different port under Advanced "
         "(bind: address already in use)"},
        {"choose a root folder", "choose a root folder"},
    };
    for (const auto& c : cases) {
        // Each case gets the same error kind, even those about permissions or the root folder. The
        // wording must thus follow from the text alone, and the kind must survive it.
        base::Error original(c.message, base::kAddrInUse);
        base::Error friendly = app::friendlyStartError(original);
        EXPECT_EQ(friendly.message(), c.want);
        EXPECT_TRUE(friendly.is(base::kAddrInUse)) << c.message;
    }
}

TEST(ServiceAddresses, ListeningLines) {
    struct Case {
        std::string ip;
        bool ftp, ftps, sftp;
        std::vector<std::string> addresses, want;
    };
    // A wildcard or blank address stands for the whole computer: three addresses give the first
    // one and "(+2)". With no addresses known, the wildcard itself is shown, in brackets for IPv6.
    // A particular address is trimmed and shown alone, whatever the list holds. Protocols that are
    // off give no line.
    const std::vector<Case> cases = {
        {"0.0.0.0", true, false, true, {"192.168.1.5", "10.0.0.2", "100.64.1.1"},
         {"FTP 192.168.1.5:2121 (+2)", "SFTP 192.168.1.5:2222 (+2)"}},
        {" ", false, true, false, {"192.168.1.5"}, {"FTPS 192.168.1.5:2990"}},
        {"[::]", true, false, false, {"10.0.0.2", "10.0.0.3"}, {"FTP 10.0.0.2:2121 (+1)"}},
        {"::", true, false, false, {}, {"FTP [::]:2121"}},
        {"0.0.0.0", true, true, true, {}, {"FTP 0.0.0.0:2121", "FTPS 0.0.0.0:2990", "SFTP 0.0.0.0:2222"}},
        {" 192.168.1.7 ", true, false, false, {"10.0.0.2", "10.0.0.3"}, {"FTP 192.168.1.7:2121"}},
        {"fe80::1", false, false, true, {"10.0.0.2"}, {"SFTP [fe80::1]:2222"}},
        {"127.0.0.1", false, false, false, {"10.0.0.2"}, {}},
    };
    for (const auto& c : cases) {
        app::Profile p;
        p.IP = c.ip;
        p.FTP = {c.ftp, 2121};
        p.FTPS = {c.ftps, 2990};
        p.SFTP = {c.sftp, 2222};
        EXPECT_EQ(app::listeningLines(p, c.addresses), c.want) << "ip " << c.ip;
    }
}

TEST(ServiceAddresses, PreferredFirstThenOthersThenVPN) {
    const std::vector<app::NetInterface> interfaces = {
        {"lo", true, true, {"127.0.0.1", "::1"}},
        {"tailscale0", true, false, {"100.101.102.103"}},
        {"eth0", true, false, {"fe80::1", "169.254.10.1", "192.168.1.20"}},
        {"docker0", true, false, {"172.17.0.1"}},
        {"br-1234", true, false, {"172.18.0.1"}},
        {"wlan0", true, false, {"::ffff:10.0.0.7", "192.168.1.20"}},
        {"eth1", false, false, {"10.9.9.9"}},
        {"wg0", true, false, {"10.200.0.1"}},
        {"eth2", true, false, {"100.70.0.1", "10.0.0.8"}},
    };
    // The preferred address moves to the front and is not repeated in its old place; the others
    // keep the order of the interfaces. It matches although wlan0 lists it in its wrapped form.
    EXPECT_EQ(app::shareableAddresses(interfaces, "10.0.0.7"),
              (std::vector<std::string>{"10.0.0.7", "192.168.1.20", "10.0.0.8", "100.101.102.103", "10.200.0.1",
                                        "100.70.0.1"}));
    EXPECT_EQ(app::shareableAddresses(interfaces, ""),
              (std::vector<std::string>{"192.168.1.20", "10.0.0.7", "10.0.0.8", "100.101.102.103", "10.200.0.1",
                                        "100.70.0.1"}));
}

}  // namespace
