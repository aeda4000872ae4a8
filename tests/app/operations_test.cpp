// The operation surface in front of the desktop service: one table of
// operations, the checks of the arguments that keep bad calls away from the
// service, the JSON forms of the answers, the service's own messages passed
// through unchanged, state events on their way to the host, and operations
// racing each other.
#include "app/operations.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "app/service_access.hpp"
#include "app/surface_fixture.hpp"
#include "engine/engine.hpp"
#include "support/together.hpp"

using namespace tessaline;

namespace {

using app::ServiceTestAccess;
using namespace app::testing;
using testsupport::runTogether;

// Calls the desktop service by operation name with JSON arguments, as a window would, and compares
// answers, messages and state events with what the service, its store and its running engine hold.
// The first tests make single calls; those named Races run two or more calls at once over several
// rounds. In a race the order is left open, so these tests work out from the answers which call
// won and then require each place that keeps the setup to agree with that. Setup saves and starts
// carry the version they were loaded at, and this message is the answer to a call whose version is
// out of date.
constexpr std::string_view kChangedElsewhere =
    "the setup was changed elsewhere since it was loaded, for example through the admin API; reload it before "
    "saving";

// Keeps the order in which the object holds its keys. The expected lists are compared in that
// order, so a moved field fails as well as a missing or additional one.
std::vector<std::string> keysOf(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

// Whether something accepts connections on the loopback port.
bool accepting(int port) {
    // A real connection is tried, so the answer comes from the system and not from what the
    // service says about itself. On loopback a port without a listener refuses at once.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &where.sin_addr);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0;
    ::close(fd);
    return connected;
}

TEST(OperationSurface, OneTableCoversTheServiceOperations) {
    // The list is complete and in alphabetical order, so adding, removing or renaming an operation
    // fails here until the list follows.
    EXPECT_EQ(app::Operations::Names(),
              (std::vector<std::string>{"Addresses",   "ClearLogs",    "Dashboard",     "Disconnect",
                                        "ExportLogs",  "ListFolder",  "LiveProfile",  "Lock",          "LogSettings",
                                        "Logs",        "OpenLogFolder", "PickFile",     "PickFolder",
                                        "Profile",     "SaveLogSettings", "SaveProfile", "SaveSettings",
                                        "SaveWebhooks", "ServiceShutdown", "SetAppPassword", "Settings",
                                        "Start",       "StartSaved",   "State",         "Stop",
                                        "TryAPI",      "Unlock",       "VerifyAudit"}));
}

TEST(OperationSurface, BadCallsAreRefusedAndChangeNothing) {
    Surface s;
    struct Case {
        // The arguments are raw text and not a Json value, because some cases must be broken JSON.
        std::string op, args;
        std::string want;  // the whole message, or with a trailing "…" its beginning
    };
    // The cases also fix the order of the checks. An unknown name is reported even when its
    // arguments are broken, as with "[" for Frobnicate. After the name come the syntax, the outer
    // array, the number of arguments, and last their types. Names must match in upper and lower
    // case, so "stop" is unknown.
    const Case cases[] = {
        {"Frobnicate", "[]", "unknown operation \"Frobnicate\""},
        {"Frobnicate", "[", "unknown operation \"Frobnicate\""},
        {"stop", "[]", "unknown operation \"stop\""},
        {"", "[]", "unknown operation \"\""},
        {"Stop", "[", "the arguments of Stop are not valid JSON: …"},
        {"Stop", "", "the arguments of Stop are not valid JSON: …"},
        {"Stop", "[] []", "the arguments of Stop are not valid JSON: …"},
        {"Stop", "[1,]", "the arguments of Stop are not valid JSON: …"},
        {"Stop", "{}", "the arguments of Stop must be a JSON array"},
        {"Stop", "null", "the arguments of Stop must be a JSON array"},
        {"Stop", "[1]", "Stop takes 0 argument(s), not 1"},
        {"SaveProfile", "[{}]", "SaveProfile takes 2 argument(s), not 1"},
        {"SaveProfile", "[{}, 0, 1]", "SaveProfile takes 2 argument(s), not 3"},
        {"SaveProfile", "[[], 0]", "argument 1 of SaveProfile must be an object"},
        {"SaveProfile", "[{}, -1]", "argument 2 of SaveProfile must be a whole number of 0 or more"},
        {"SaveProfile", "[{}, 1.5]", "argument 2 of SaveProfile must be a whole number of 0 or more"},
        {"SaveProfile", "[{}, \"0\"]", "argument 2 of SaveProfile must be a whole number of 0 or more"},
        {"Start", R"([{"ftp": {"port": 21.5}}, 0])", "argument 1 of Start: port must be a whole number"},
        {"Start", R"([{"ftp": {"port": "21"}}, 0])", "argument 1 of Start: …"},
        {"Start", R"([{"accounts": {"user": "x"}}, 0])", "argument 1 of Start: …"},
        {"SaveLogSettings", R"([{"maxMB": "big"}])", "argument 1 of SaveLogSettings: …"},
        {"Disconnect", "[5]", "argument 1 of Disconnect must be a text"},
        {"Disconnect", "[]", "Disconnect takes 1 argument(s), not 0"},
        {"SaveWebhooks", "[{}]", "argument 1 of SaveWebhooks must be a list"},
        {"SaveWebhooks", "[[1]]", "argument 1 of SaveWebhooks must be a list of objects"},
        {"SaveWebhooks", R"([[{"name": "a", "events": ["upload"], "url": "https://x.test/"}, {"enabled": "yes"}]])",
         "argument 1 of SaveWebhooks: …"},
        {"TryAPI", R"(["boss"])", "TryAPI takes 2 argument(s), not 1"},
        {"TryAPI", R"(["boss", null])", "argument 2 of TryAPI must be a text"},
        {"Lock", "[null]", "Lock takes 0 argument(s), not 1"},
        {"ListFolder", R"(["/"])", "ListFolder takes 2 argument(s), not 1"},
        {"ListFolder", R"(["/", 1])", "argument 2 of ListFolder must be true or false"},
        {"Unlock", "[5]", "argument 1 of Unlock must be a text"},
        {"SetAppPassword", R"(["new-password"])", "SetAppPassword takes 2 argument(s), not 1"},
        {"SetAppPassword", R"(["", true])", "argument 2 of SetAppPassword must be a text"},
        {"SaveSettings", "[[]]", "argument 1 of SaveSettings must be an object"},
        {"SaveSettings", R"([{"closeToTray": "yes"}])", "argument 1 of SaveSettings: …"},
        {"SaveSettings", R"([{"autostart": 1}])", "argument 1 of SaveSettings: …"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op + " " + c.args);
        auto result = s.ops.CallJSON(c.op, c.args);
        ASSERT_FALSE(result) << *result;
        const std::string message = result.error().message();
        if (c.want.ends_with("…")) {
            // The ellipsis takes more than one byte in the source's encoding, so its length is
            // measured instead of assuming one character.
            const std::string start = c.want.substr(0, c.want.size() - std::string_view("…").size());
            EXPECT_TRUE(message.starts_with(start)) << message;
            // What follows the beginning may be worded by the JSON library, so the test asks only
            // that something follows.
            EXPECT_GT(message.size(), start.size()) << "the reason is missing";
        } else {
            EXPECT_EQ(message, c.want);
        }
    }

    // None of them reached the service.
    EXPECT_EQ(s.version(), 0u);
    // A profile would be found here if one of the SaveProfile or Start cases had been carried out
    // with its missing or wrong values.
    EXPECT_FALSE(s.f.store.LoadProfile().found);
    EXPECT_EQ(s.f.host->count("state"), 0u);
    EXPECT_FALSE(s.f.store.LoadSettings().StartServersAtLogin);
    EXPECT_EQ(s.f.store.LoadLockHash(), "");
    // The one kind of line allowed is the one written when the audit trail opens. Any refused call
    // that had still done audited work would add another kind.
    for (const auto& line : s.f.auditLines()) EXPECT_EQ(line.type, "audit.started");
}

TEST(OperationSurface, AnswersAreTheJSONFormsOfTheRecords) {
    Surface s;
    s.f.host->saveFileAnswer = "";  // the user cancels the export
    struct Case {
        std::string op;
        std::vector<std::string> keys;
    };
    // Shared by Profile and LiveProfile: the saved setup and the one in use must have the same
    // form, so that a window can read both alike.
    const std::vector<std::string> setupKeys{"ip",          "root",          "ftp",        "ftps",       "sftp",
                                             "ftpsCert",    "ftpsKey",       "sshHostKey", "accounts",   "maxUploadMB",
                                             "bfMaxTries",  "bfBlockMin",    "ipWhitelist", "ipBlacklist",
                                             "passivePorts", "maxConns",     "maxConnsPerIP", "api",      "webhooks"};
    const Case records[] = {
        {"State",
         {"running", "listening", "error", "lockEnabled", "locked", "language", "detectedLanguage", "version",
          "channel", "profileVersion"}},
        {"Profile", setupKeys},
        {"LiveProfile", setupKeys},
        {"LogSettings",
         {"dir", "maxMB", "keepDays", "audit", "auditKeepDays", "defaultDir", "activeDir", "auditDir", "sizeBytes",
          "auditActive"}},
        {"VerifyAudit", {"files", "records", "ok", "problem", "file", "line", "restarts"}},
        {"Settings",
         {"closeToTray", "startServersAtLogin", "trayNoticeShown", "language", "logDir", "logMaxMB", "logKeepDays",
          "audit", "auditKeepDays", "autostart", "autostartManaged"}},
        {"Dashboard",
         {"running", "since", "sessions", "ftp", "ftps", "sftp", "uploads", "downloads", "deletes", "errors", "bytesUp",
          "bytesDown", "connections", "recent", "blocked", "deliveries"}},
    };
    for (const auto& c : records) {
        auto answer = s.call(c.op);
        ASSERT_TRUE(answer) << c.op << ": " << answer.error().message();
        // Only the names of the fields are compared, since values such as versions, folders and
        // sizes vary.
        EXPECT_EQ(keysOf(*answer), c.keys) << c.op;
    }

    // Texts, lists and plain success, as JSON text for a bridge to pass on.
    struct Plain {
        std::string op, answer;
    };
    // An answer is always JSON text: a plain text keeps its quotes, a cancelled export is the
    // empty text in quotes, and an operation with nothing to return gives null.
    const Plain plain[] = {
        {"PickFolder", R"("Choose a folder")"},
        {"PickFile", R"("Choose a file|PEM files|*.pem;*.key;*.crt")"},
        {"ExportLogs", R"("")"},
        {"Stop", "null"},
        {"Lock", "null"},  // without an app password it changes nothing
    };
    for (const auto& c : plain) {
        // Uses CallJSON directly, because the exact text is being tested and a parsed value would
        // hide it.
        auto answer = s.ops.CallJSON(c.op, "[]");
        ASSERT_TRUE(answer) << c.op << ": " << answer.error().message();
        EXPECT_EQ(*answer, c.answer) << c.op;
    }
    // What these lists contain is not fixed by the test, so it checks only that they are lists of
    // texts. An empty list passes.
    for (const std::string op : {"Addresses", "Logs"}) {
        auto answer = s.call(op);
        ASSERT_TRUE(answer) << op;
        EXPECT_TRUE(answer->is_array()) << op;
        for (const auto& entry : *answer) EXPECT_TRUE(entry.is_string()) << op;
    }
}

TEST(OperationSurface, ServiceMessagesPassUnchanged) {
    Surface s;
    // Kept from before the first save and used twice. The first save raises the version, so the
    // second call, with the same setup, is out of date and refused.
    const uint64_t loadedAt = s.version();
    app::Profile setup = s.f.ftpSetup(freePort());
    ASSERT_EQ(s.failure("SaveProfile", Json::array({Json(setup), loadedAt})), "");
    EXPECT_EQ(s.failure("SaveProfile", Json::array({Json(setup), loadedAt})), kChangedElsewhere);

    app::Profile twice = setup;
    // The setup already has an account that clashes with this name. The current version is passed
    // below, so the refusal can only be about the name and not the version.
    twice.Accounts.push_back(account("Alice", "other-password"));
    EXPECT_EQ(s.failure("SaveProfile", Json::array({Json(twice), s.version()})), "account \"Alice\" is listed twice");

    ASSERT_EQ(s.start(setup), "");
    // The version is current again, so the running servers are the one thing left to object to.
    EXPECT_EQ(s.failure("Start", Json::array({Json(setup), s.version()})), "the servers are already running");
    EXPECT_EQ(s.failure("StartSaved"), "the servers are already running");
}

TEST(OperationSurface, LockAndSettingsRoundTrips) {
    Surface s;
    // Looks up the newest state event each time it is called, so each check below sees the effect
    // of the operation just before it.
    const auto lastState = [&] { return s.lastEvent(app::kStateEvent); };
    ASSERT_EQ(s.failure("SetAppPassword", Json::array({"", "app-password"})), "");
    EXPECT_EQ(lastState()["lockEnabled"], true);
    ASSERT_EQ(s.failure("Lock"), "");
    EXPECT_EQ(lastState()["locked"], true);
    // Reading the settings is refused while locked, with the service's own message and not one
    // from the surface.
    EXPECT_EQ(s.failure("Settings"), "Tessaline is locked: enter the app password to continue");
    EXPECT_EQ(s.failure("Unlock", Json::array({"wrong-password"})), "that password is not correct");
    ASSERT_EQ(s.failure("Unlock", Json::array({"app-password"})), "");
    EXPECT_EQ(lastState()["locked"], false);

    // The settings come back as they were saved, unknown languages dropped.
    Json view = *s.call("Settings");
    // The whole view is changed and sent back, as a window would do it, so fields that are not
    // touched here make the round trip too.
    view["startServersAtLogin"] = true;
    view["language"] = "de";
    ASSERT_EQ(s.failure("SaveSettings", Json::array({view})), "");
    view = *s.call("Settings");
    EXPECT_EQ(view["startServersAtLogin"], true);
    // An unknown language is not an error: the save succeeds and the field comes back empty.
    EXPECT_EQ(view["language"], "");
    // Read from the store itself, to show that the value was written and not just kept in memory.
    EXPECT_TRUE(s.f.store.LoadSettings().StartServersAtLogin);

    // The recording host has no file manager.
    EXPECT_EQ(s.failure("OpenLogFolder"), "opening folders is not available");
}

TEST(OperationSurface, StateEventsReachTheHost) {
    Surface s;
    const int port = freePort();
    const auto lastState = [&] { return s.lastEvent(app::kStateEvent); };

    ASSERT_EQ(s.start(s.f.ftpSetup(port)), "");
    Json state = lastState();
    EXPECT_EQ(state["running"], true);
    EXPECT_EQ(state["listening"], Json::array({"FTP 127.0.0.1:" + std::to_string(port)}));
    // The event carries the whole state, equal to what the State operation returns, so a window
    // that listens to events need not ask again.
    EXPECT_EQ(state, *s.call("State"));

    ASSERT_EQ(s.failure("Stop"), "");
    state = lastState();
    EXPECT_EQ(state["running"], false);
    EXPECT_EQ(state, *s.call("State"));
}

// The arguments of SaveWebhooks for one webhook of that name.
Json oneWebhook(const std::string& name) {
    // The outer array is the argument list and the inner one is the single argument, a list that
    // holds one webhook.
    return Json::array({Json::array(
        {Json({{"name", name}, {"enabled", true}, {"events", {"upload"}}, {"url", "https://hooks.test/" + name}})})});
}

// Start and Stop are sent at the same moment. If Start comes first, the servers end up stopped; if
// Stop comes first, it finds nothing to stop and the servers end up running. Both orders are
// right, and the test demands only that the state matches the port.
TEST(OperationSurfaceRaces, StopRacingStartLeavesAConsistentState) {
    Surface s;
    const int port = freePort();
    ASSERT_EQ(s.start(s.f.ftpSetup(port)), "");
    ASSERT_EQ(s.failure("Stop"), "");
    // Without typed passwords: every start keeps the saved hashes.
    const Json saved = *s.call("Profile");

    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        // Read before the race so that Start is not refused as out of date. A Stop does not raise
        // the version, so it cannot spoil this one.
        const uint64_t version = s.version();
        std::string started, stopped;
        runTogether({[&] { started = s.failure("Start", Json::array({saved, version})); },
                     [&] { stopped = s.failure("Stop"); }});
        // Neither call may fail in either order, which includes a Stop that finds no servers
        // running.
        EXPECT_EQ(started, "");
        EXPECT_EQ(stopped, "");
        // Whatever order they ran in, the state tells the truth.
        EXPECT_EQ((*s.call("State"))["running"].get<bool>(), accepting(port));

        // Brings both outcomes back to the same stopped state, so that the next round can start on
        // the same port.
        ASSERT_EQ(s.failure("Stop"), "");
        EXPECT_FALSE((*s.call("State"))["running"].get<bool>());
        EXPECT_FALSE(accepting(port));
    }
}

TEST(OperationSurfaceRaces, TwoSetupSavesFromOneVersionOneWins) {
    Surface s;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const uint64_t loadedAt = s.version();
        // New names in each round, so that a setup left over from an earlier round cannot be taken
        // for this round's winner.
        const std::string users[2] = {"anna" + std::to_string(round), "ben" + std::to_string(round)};
        std::string results[2];
        std::vector<std::function<void()>> savers;
        for (int i = 0; i < 2; ++i) {
            app::Profile setup = s.f.ftpSetup(2121);
            setup.Accounts = {account(users[i], "a-password")};
            // The index and the setup are copied, because both belong to one turn of the loop and
            // the calls run after it has ended. The results and the version are shared and live
            // until runTogether returns.
            savers.emplace_back([&, i, setup] {
                results[i] = s.failure("SaveProfile", Json::array({Json(setup), loadedAt}));
            });
        }
        runTogether(savers);

        // Takes the first saver as the winner if it had no error, otherwise the second. The two
        // checks below then cover the remaining cases: two successes fail on the loser's message,
        // two refusals on the winner's.
        const int winner = results[0].empty() ? 0 : 1;
        EXPECT_EQ(results[winner], "");
        EXPECT_EQ(results[1 - winner], kChangedElsewhere);
        // One step for two attempts: a refused save must not use up a version.
        EXPECT_EQ(s.version(), loadedAt + 1);
        EXPECT_EQ((*s.call("Profile"))["accounts"][0]["user"], users[winner]);
        // The store must hold the winner's setup too; a loser that wrote its file before being
        // refused would show here.
        EXPECT_EQ(s.f.store.LoadProfile().profile.Accounts.at(0).User, users[winner]);
    }
}

// SaveWebhooks carries no version, so neither call can be out of date and both succeed. The later
// one replaces the whole list, and the test requires the same one to be the later in each place
// that keeps it.
TEST(OperationSurfaceRaces, TwoWebhookSavesLeaveOneListEverywhere) {
    Surface s;
    ASSERT_EQ(s.start(s.f.ftpSetup(freePort())), "");
    // Fetched once and used in all rounds: webhook saves must reach this running engine and not
    // need a restart.
    auto eng = ServiceTestAccess::engine(*s.service);

    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const std::string names[2] = {"a" + std::to_string(round), "b" + std::to_string(round)};
        std::string results[2];
        runTogether({[&] { results[0] = s.failure("SaveWebhooks", oneWebhook(names[0])); },
                     [&] { results[1] = s.failure("SaveWebhooks", oneWebhook(names[1])); }});
        EXPECT_EQ(results[0], "");
        EXPECT_EQ(results[1], "");

        const std::vector<std::string> saved = webhookNamesOf(*s.call("Profile"));
        // A list of two would mean that the saves were added together instead of one replacing the
        // other.
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_TRUE(saved[0] == names[0] || saved[0] == names[1]) << saved[0];
        EXPECT_EQ(webhookNamesOf(*s.call("LiveProfile")), saved);
        EXPECT_EQ(namesOf(s.f.store.LoadProfile().profile.Webhooks), saved);
        // The engine's trigger list and its configuration, read below, are two separate copies. A
        // race could leave one webhook in the first and the other in the second.
        EXPECT_EQ(namesOf(eng->TriggerEngine()->GetTriggers()), saved);
        // Must be held while Triggers is read, as the configuration belongs to running servers. It
        // is released at the end of the round, before the next saves need to change the list.
        auto read = eng->Config()->ReadLock();
        EXPECT_EQ(namesOf(eng->Config()->Triggers), saved);
    }
}

// A start and a save from the same loaded version: exactly one of them wins,
// and the saved setup is the winner's.
TEST(OperationSurfaceRaces, StartAndSaveFromOneVersionOneWins) {
    Surface s;
    ASSERT_EQ(s.start(s.f.ftpSetup(freePort())), "");
    ASSERT_EQ(s.failure("Stop"), "");
    const Json started = *s.call("Profile");

    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        // The servers may still be running if Start won the round before, and another Start would
        // then be refused for that reason instead of the version.
        ASSERT_EQ(s.failure("Stop"), "");
        const uint64_t loadedAt = s.version();
        Json saved = started;
        saved["ipBlacklist"] = Json::array({"203.0.113." + std::to_string(round + 1)});
        std::string startResult, saveResult;
        runTogether({[&] { startResult = s.failure("Start", Json::array({started, loadedAt})); },
                     [&] { saveResult = s.failure("SaveProfile", Json::array({saved, loadedAt})); }});
        // Exactly one of the two messages is empty. Two successes would mean that one setup
        // silently replaced the other, and two refusals that the version moved without a winner.
        ASSERT_NE(startResult.empty(), saveResult.empty()) << startResult << " / " << saveResult;
        EXPECT_EQ(startResult.empty() ? saveResult : startResult, kChangedElsewhere);

        const Json& winner = startResult.empty() ? started : saved;
        // When Start wins, this is the list from the first setup again, even if an earlier round
        // had saved another, because a start also saves the setup it is given.
        EXPECT_EQ((*s.call("Profile"))["ipBlacklist"], winner["ipBlacklist"]);
        EXPECT_EQ(Json(s.f.store.LoadProfile().profile.IPBlacklist), winner["ipBlacklist"]);
        // Sharing runs only if Start won; a refused start must leave nothing running.
        EXPECT_EQ((*s.call("State"))["running"].get<bool>(), startResult.empty());
    }
}

// A webhook save that succeeds is kept however it meets a start or a stop:
// in the saved setup, on disk and, while sharing, in the running servers. A
// start from the setup loaded before the save may lose instead.
TEST(OperationSurfaceRaces, WebhookSavesRacingStartAndStopAreKept) {
    Surface s;
    ASSERT_EQ(s.start(s.f.ftpSetup(freePort())), "");
    ASSERT_EQ(s.failure("Stop"), "");
    // Starting from this setup also empties the webhook list, so a start that wrongly came out on
    // top of a later save would lose the webhook, and the checks below would see it.
    const Json withoutWebhooks = *s.call("Profile");

    for (const std::string racing : {"Start", "Stop"}) {
        for (int round = 0; round < 6; ++round) {
            SCOPED_TRACE(racing + " " + std::to_string(round));
            ASSERT_EQ(s.failure("Stop"), "");
            if (racing == "Stop") {
                // Stop needs running servers to race against. This start also removes the webhook
                // of the round before, and it comes before loadedAt is read because it can change
                // the version.
                ASSERT_EQ(s.failure("Start", Json::array({withoutWebhooks, s.version()})), "");
            }
            const uint64_t loadedAt = s.version();
            const std::string name = racing + std::to_string(round);
            std::string saved, raced;
            runTogether({[&] { saved = s.failure("SaveWebhooks", oneWebhook(name)); },
                         [&] {
                             raced = racing == "Start" ? s.failure("Start", Json::array({withoutWebhooks, loadedAt}))
                                                       : s.failure("Stop");
                         }});
            ASSERT_EQ(saved, "");
            // Start may lose only in one way: the webhook save came first and raised the version,
            // so loadedAt is out of date. Any other message is a failure.
            const bool startLost = racing == "Start" && raced == kChangedElsewhere;
            EXPECT_TRUE(raced.empty() || startLost) << raced;

            // Exactly this round's webhook, whichever call came first. If the save was first, the
            // start was refused; if the start was first, the save was applied on top of it.
            const std::vector<std::string> want{name};
            EXPECT_EQ(webhookNamesOf(*s.call("Profile")), want);
            EXPECT_EQ(namesOf(s.f.store.LoadProfile().profile.Webhooks), want);
            const bool running = (*s.call("State"))["running"].get<bool>();
            // After a race with Stop nothing runs. After a race with Start the servers run unless
            // the start was refused.
            EXPECT_EQ(running, racing == "Start" && !startLost);
            if (running) {
                // Fetched anew in each round, because the servers were stopped and started again
                // since the last one.
                auto eng = ServiceTestAccess::engine(*s.service);
                EXPECT_EQ(webhookNamesOf(*s.call("LiveProfile")), want);
                EXPECT_EQ(namesOf(eng->TriggerEngine()->GetTriggers()), want);
                auto read = eng->Config()->ReadLock();
                EXPECT_EQ(namesOf(eng->Config()->Triggers), want);
            }
        }
    }
}

// Trying the API while sharing stops answers as the account may see, or
// that nothing runs; once nothing runs it stays that way.
TEST(OperationSurfaceRaces, TryAPIWhileStopping) {
    Surface s;
    app::Profile setup = s.f.ftpSetup(freePort());
    app::Account boss = account("boss", "boss-password");
    // The account has to be allowed to see the sessions; the expected answer below is a success
    // with an empty list and not a refusal.
    boss.Admin = true;
    setup.Accounts.push_back(boss);
    ASSERT_EQ(s.start(setup), "");
    ASSERT_EQ(s.failure("Stop"), "");
    const Json saved = *s.call("Profile");

    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(s.failure("Start", Json::array({saved, s.version()})), "");
        std::string stopped;
        // One list for each calling thread, so no lock is needed. The size is fixed before the
        // calls take references to the elements, since growing the outer vector later could move
        // them.
        std::vector<std::vector<std::string>> answers(3);
        std::vector<std::function<void()>> calls{[&] { stopped = s.failure("Stop"); }};
        for (auto& seen : answers) {
            calls.emplace_back([&] {
                // Until the stop shows, and once more after it.
                for (int i = 0; i < 500; ++i) {
                    auto result = s.call("TryAPI", Json::array({"boss", "/api/sessions"}));
                    // Reduces each answer to one line of text: status and body if the API replied,
                    // otherwise the error message. Both kinds can then be compared in the order in
                    // which they came.
                    seen.push_back(result ? std::to_string((*result)["status"].get<int>()) + " " +
                                                (*result)["body"].get<std::string>()
                                          : result.error().message());
                    // Ends after the same error twice in a row, which gives one call made after
                    // the stop was first seen. The limit of 500 keeps the loop finite if the stop
                    // never shows.
                    if (seen.size() >= 2 && !result && seen[seen.size() - 2] == seen.back()) break;
                }
            });
        }
        runTogether(calls);
        EXPECT_EQ(stopped, "");
        for (const auto& seen : answers) {
            // Turns true at the first answer that says nothing runs and is never reset, so one
            // successful reply after it fails the test. Before it, any number of replies is
            // allowed, including none.
            bool stoppedSeen = false;
            for (const auto& answer : seen) {
                if (answer == "start sharing to try the API") {
                    stoppedSeen = true;
                } else {
                    EXPECT_FALSE(stoppedSeen) << "an answer after the stop: " << answer;
                    // A call that meets the servers while they are stopping must still get a full
                    // reply. A cut-off body or another error would not match this text.
                    EXPECT_EQ(answer, "200 []\n");
                }
            }
        }
    }
}

}  // namespace
