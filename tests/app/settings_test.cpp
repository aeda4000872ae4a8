// App settings: their JSON form, saving them with starting with the computer
// (ordinary and packaged), the language detection, the autostart refresh at
// program start and opening the log folder.
#include "app/settings.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>

#include "app/service.hpp"
#include "app/service_fixture.hpp"
#include "base/log.hpp"
#include "platform/autostart.hpp"
#include "support/scratch.hpp"
#include "support/together.hpp"

using namespace tessaline;
namespace fs = std::filesystem;

namespace {

using app::Service;
using testsupport::ScopedEnv;
using namespace app::testing;

// A host whose start with the computer is a switch in memory, and which may
// answer the packaging question itself.
class AutostartHost final : public app::Host {
public:
    base::Result<bool> AutostartEnabled() override {
        if (!enabledError.empty()) return base::fail(base::Error(enabledError));
        return enabled;
    }
    void Emit(std::string_view event, const base::OrderedJson&) override {
        if (event == "state") ++states;
    }
    base::Error OpenURL(std::string_view) override { return {}; }
    base::Result<std::string> PickFile(std::string_view, std::string_view, std::string_view) override {
        return std::string();
    }
    base::Result<std::string> PickFolder(std::string_view) override { return std::string(); }
    base::Result<std::string> SaveFile(std::string_view, std::string_view) override { return std::string(); }
    base::Error SetAutostart(bool on) override {
        setCalls.push_back(on);
        if (!setError.empty()) return base::Error(setError);
        enabled = on;
        return {};
    }
    base::Error OpenFolder(const std::string& path) override {
        openedFolders.push_back(path);
        return {};
    }
    std::optional<bool> Packaged() override { return packaged; }

    bool enabled = false;
    std::string enabledError;
    std::string setError;
    std::optional<bool> packaged = false;
    std::vector<bool> setCalls;
    std::vector<std::string> openedFolders;
    std::atomic<int> states = 0;  // Emit comes from any thread
};

// A host that leaves starting with the computer to the desktop's autostart
// entry.
class DesktopEntryHost final : public app::Host {
public:
    void Emit(std::string_view, const base::OrderedJson&) override {}
    base::Error OpenURL(std::string_view) override { return {}; }
    base::Result<std::string> PickFile(std::string_view, std::string_view, std::string_view) override {
        return std::string();
    }
    base::Result<std::string> PickFolder(std::string_view) override { return std::string(); }
    base::Result<std::string> SaveFile(std::string_view, std::string_view) override { return std::string(); }
    std::optional<bool> Packaged() override { return packaged; }

    std::optional<bool> packaged = false;
};

constexpr std::string_view kManaged =
    "starting with the computer is managed by the Flatpak or Snap package for this version: use your desktop's "
    "startup applications settings";

std::shared_ptr<Service> serviceWith(Fixture& f, std::shared_ptr<app::Host> host) {
    return Service::New(std::move(host), f.store, std::make_shared<app::LogBuffer>());
}

TEST(SettingsView, JSONFormHasTheSettingsKeysThenAutostart) {
    app::SettingsView view;
    view.settings.Language = "vi";
    view.settings.LogDir = "/var/log/t";
    view.Autostart = true;
    EXPECT_EQ(base::OrderedJson(view).dump(),
              R"({"closeToTray":true,"startServersAtLogin":false,"trayNoticeShown":false,"language":"vi",)"
              R"("logDir":"/var/log/t","logMaxMB":1024,"logKeepDays":0,"audit":false,"auditKeepDays":365,)"
              R"("autostart":true,"autostartManaged":false})");

    const auto parsed = base::OrderedJson::parse(
        R"({"closeToTray":false,"startServersAtLogin":true,"language":"ja","autostart":true})");
    const auto back = parsed.get<app::SettingsView>();
    EXPECT_FALSE(back.settings.CloseToTray);
    EXPECT_TRUE(back.settings.StartServersAtLogin);
    EXPECT_EQ(back.settings.Language, "ja");
    EXPECT_EQ(back.settings.LogMaxMB, 1024) << "keys left out keep their defaults";
    EXPECT_TRUE(back.Autostart);
    EXPECT_THROW((void)base::OrderedJson::parse(R"({"autostart":"yes"})").get<app::SettingsView>(),
                 base::OrderedJson::exception);
}

TEST(PickLanguage, RegionFirstThenTheLocalesRegionThenItsLanguage) {
    struct Case {
        std::string region, locale, want;
    };
    const Case cases[] = {
        {"VN", "en-US", "vi"},
        {" vn ", "en_US.UTF-8", "vi"},
        {"", "pt-BR", "pt"},
        {"", "fr-FR", "en"},
        {"", "zh-Hans-CN", "zh"},
        {"", "zh_TW.UTF-8", "zh"},
        {"", "en_HK", "zh"},
        {"", "pt_AO", "pt"},
        {"", "ko_KR.UTF-8@euro", "ko"},
        {"", "ja", "ja"},
        {"", "JA_jp", "ja"},
        {"", "de_DE@euro", "en"},
        {"", "sr-Latn-RS", "en"},
        {"DE", "vi_VN", "vi"},
        {"US", "fr", "en"},
        {"", "", "en"},
        {"", "en-US", "en"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app::pickLanguage(c.region, c.locale), c.want) << "region " << c.region << ", locale " << c.locale;
    }
}

TEST(DetectLanguage, LocaleVariablesInTheirPrecedence) {
    struct Case {
        const char* what;
        std::optional<std::string> lcAll, lcMessages, lcAddress, lang;
        std::string want;
    };
    const Case cases[] = {
        {"LANG alone", std::nullopt, std::nullopt, std::nullopt, "pt_BR.UTF-8", "pt"},
        {"LC_MESSAGES over LANG", std::nullopt, "ja_JP.UTF-8", std::nullopt, "ko_KR.UTF-8", "ja"},
        {"LC_ALL over the rest", "ko_KR.UTF-8", "ja_JP.UTF-8", "VN", "vi_VN.UTF-8", "ko"},
        {"empty values are skipped", "", "", std::nullopt, "zh_CN.UTF-8", "zh"},
        {"C messages are English", std::nullopt, "C", std::nullopt, "vi_VN.UTF-8", "en"},
        {"POSIX everywhere", "POSIX", std::nullopt, std::nullopt, "ja_JP.UTF-8", "en"},
        {"C.UTF-8", "C.UTF-8", std::nullopt, std::nullopt, std::nullopt, "en"},
        {"region of addresses wins", std::nullopt, std::nullopt, "vi_VN.UTF-8", "en_US.UTF-8", "vi"},
        {"address region without a language", std::nullopt, std::nullopt, "de_DE.UTF-8", "pt_PT.UTF-8", "pt"},
        {"unsupported language", std::nullopt, std::nullopt, std::nullopt, "fr_FR.UTF-8", "en"},
        {"nothing set", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "en"},
    };
    for (const auto& c : cases) {
        ScopedEnv all("LC_ALL", c.lcAll), messages("LC_MESSAGES", c.lcMessages), address("LC_ADDRESS", c.lcAddress),
            lang("LANG", c.lang);
        EXPECT_EQ(app::DetectLanguage(), c.want) << c.what;
    }
}

TEST(SaveSettings, StartingWithTheComputerAsked) {
    struct Case {
        const char* what;
        std::optional<bool> packaged;
        bool enabled;
        bool wantAutostart;
        std::string setError;
        std::vector<bool> wantSetCalls;
        std::string wantError;
    };
    const Case cases[] = {
        {"off stays off without asking the host", false, false, false, "", {}, ""},
        {"turning it on", false, false, true, "", {true}, ""},
        {"on again rewrites the entry", false, true, true, "", {true}, ""},
        {"turning it off", false, true, false, "", {false}, ""},
        {"the host cannot change it", false, false, true, "no autostart here", {true}, "no autostart here"},
        {"packaged and asked to start", true, false, true, "", {}, std::string(kManaged)},
        {"packaged and not asked", true, false, false, "", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        auto host = std::make_shared<AutostartHost>();
        host->packaged = c.packaged;
        host->enabled = c.enabled;
        host->setError = c.setError;
        auto s = serviceWith(f, host);
        const app::Settings before = s->AppSettings();

        app::SettingsView view;
        view.settings.CloseToTray = false;
        view.settings.StartServersAtLogin = true;
        view.settings.Language = "ja";
        view.Autostart = c.wantAutostart;
        EXPECT_EQ(s->SaveSettings(view).message(), c.wantError);
        EXPECT_EQ(host->setCalls, c.wantSetCalls);

        const app::Settings after = s->AppSettings();
        if (c.wantError.empty()) {
            EXPECT_FALSE(after.CloseToTray);
            EXPECT_TRUE(after.StartServersAtLogin);
            EXPECT_EQ(after.Language, "ja");
            EXPECT_EQ(f.store.LoadSettings(), after);
            auto shown = s->Settings();
            ASSERT_TRUE(shown);
            EXPECT_EQ(shown->Autostart, host->enabled);
            EXPECT_EQ(shown->AutostartManaged, c.packaged.value_or(false));
        } else {
            EXPECT_EQ(after, before);
            EXPECT_EQ(f.store.LoadSettings(), before);
            EXPECT_TRUE(f.auditOf("app.settings_saved").empty());
        }
    }
}

TEST(SaveSettings, TakesOnlyTheWindowsOwnFieldsAndAnnouncesThem) {
    Fixture f;
    auto host = std::make_shared<AutostartHost>();
    auto s = serviceWith(f, host);
    base::CapturedLog captured;
    const app::Settings before = s->AppSettings();
    const int statesBefore = host->states;

    app::SettingsView view;
    view.settings.CloseToTray = false;
    view.settings.Language = "de";
    view.settings.TrayNoticeShown = true;
    view.settings.LogDir = f.dir.file("elsewhere");
    view.settings.LogMaxMB = 5;
    view.settings.Audit = false;
    ASSERT_EQ(s->SaveSettings(view).message(), "");

    app::Settings want = before;
    want.CloseToTray = false;
    want.Language = "";
    EXPECT_EQ(s->AppSettings(), want);
    EXPECT_EQ(f.store.LoadSettings(), want);
    EXPECT_TRUE(captured.contains("[INFO] App settings saved"));
    EXPECT_GT(host->states.load(), statesBefore);

    view.settings.Language = "vi";
    ASSERT_EQ(s->SaveSettings(view).message(), "");
    EXPECT_EQ(s->State().Language, "vi");

    auto audits = f.auditOf("app.settings_saved");
    ASSERT_EQ(audits.size(), 2u);
    EXPECT_EQ(audits[0].detail, R"(closeToTray=false startServersAtLogin=false language="")");
    EXPECT_EQ(audits[1].detail, R"(closeToTray=false startServersAtLogin=false language="vi")");
    EXPECT_EQ(audits[1].outcome, "success");
}

// The window's settings, the log settings and the tray notice change
// different fields of one file: saved at once, the file ends as the service
// holds them, whatever order the writes reach it in.
TEST(SaveSettings, SavesRacingEachOtherLeaveTheFileAsTheServiceHoldsIt) {
    Fixture f(false);
    auto s = serviceWith(f, std::make_shared<AutostartHost>());
    const app::LogSettings logs = s->LogSettings()->settings;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        app::SettingsView view;
        view.settings.CloseToTray = round % 2 == 0;
        view.settings.Language = round % 2 == 0 ? "ja" : "ko";
        app::LogSettings changed = logs;
        changed.MaxMB = 1 + round;
        std::string windowSaved, logsSaved;
        testsupport::runTogether({[&] { windowSaved = s->SaveSettings(view).message(); },
                                  [&] { logsSaved = s->SaveLogSettings(changed).message(); },
                                  [&] { s->MarkTrayNoticeShown(); }});
        ASSERT_EQ(windowSaved, "");
        ASSERT_EQ(logsSaved, "");
        const app::Settings held = s->AppSettings();
        EXPECT_EQ(held.Language, view.settings.Language);
        EXPECT_EQ(held.LogMaxMB, changed.MaxMB);
        EXPECT_TRUE(held.TrayNoticeShown);
        EXPECT_EQ(f.store.LoadSettings(), held);
    }
}

TEST(SaveSettings, FailedWriteRestoresThePreviousSettings) {
    Fixture f;
    auto host = std::make_shared<AutostartHost>();
    auto s = serviceWith(f, host);
    const app::Settings before = s->AppSettings();
    // A folder in the way of the settings file makes the write fail.
    const fs::path file = fs::path(f.store.Dir()) / "settings.json";
    fs::remove(file);
    fs::create_directories(file / "in-the-way");

    app::SettingsView view;
    view.settings.Language = "ko";
    base::Error err = s->SaveSettings(view);
    ASSERT_TRUE(err);
    EXPECT_EQ(s->AppSettings(), before);
    EXPECT_EQ(s->State().Language, app::DetectLanguage());
    auto audits = f.auditOf("app.settings_saved");
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0].outcome, "failure");
    EXPECT_EQ(audits[0].error, err.message());
}

TEST(SaveSettings, PackagedIsAskedOfTheSystemWhenTheHostCannotTell) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"/snap/tessaline/1", std::string(kManaged)},
        {std::nullopt, ""},
    };
    for (const auto& [snap, want] : cases) {
        ScopedEnv snapEnv("SNAP", snap), flatpak("FLATPAK_ID", std::nullopt);
        Fixture f(false);
        auto host = std::make_shared<AutostartHost>();
        host->packaged = std::nullopt;
        auto s = serviceWith(f, host);
        app::SettingsView view;
        view.Autostart = true;
        EXPECT_EQ(s->SaveSettings(view).message(), want) << snap.value_or("no sandbox");
    }
}

TEST(AppSettings, TrayNoticeIsRememberedAcrossStarts) {
    Fixture f;
    auto s = f.service();
    EXPECT_FALSE(s->AppSettings().TrayNoticeShown);
    s->MarkTrayNoticeShown();
    EXPECT_TRUE(s->AppSettings().TrayNoticeShown);
    EXPECT_TRUE(f.service()->AppSettings().TrayNoticeShown);

    // Saving the window's settings keeps it.
    app::SettingsView view;
    ASSERT_EQ(s->SaveSettings(view).message(), "");
    EXPECT_TRUE(f.store.LoadSettings().TrayNoticeShown);
}

TEST(RefreshAutostart, EntryOfAnotherCopyIsRewrittenToThisOne) {
    auto program = platform::ExecutablePath();
    ASSERT_TRUE(program);
    struct Case {
        const char* what;
        std::optional<std::string> entryProgram;  // nothing: no entry
        bool packaged;
        std::optional<std::string> wantProgram;   // nothing: no entry afterwards
    };
    const Case cases[] = {
        {"another copy", "/old/place/tessaline", false, *program},
        {"this copy", *program, false, *program},
        {"no entry", std::nullopt, false, std::nullopt},
        {"packaged", "/old/place/tessaline", true, "/old/place/tessaline"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir config("tessaline-config");
        ScopedEnv xdg("XDG_CONFIG_HOME", config.str());
        const std::string entryPath = *platform::AutostartEntryPath();
        if (c.entryProgram) {
            fs::create_directories(fs::path(entryPath).parent_path());
            std::ofstream(entryPath) << *platform::autostartEntry(*c.entryProgram);
        }
        Fixture f(false);
        auto host = std::make_shared<DesktopEntryHost>();
        host->packaged = c.packaged;
        serviceWith(f, host)->RefreshAutostart();

        if (!c.wantProgram) {
            EXPECT_FALSE(fs::exists(entryPath));
            continue;
        }
        std::ifstream in(entryPath);
        std::string exec;
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("Exec=")) exec = line.substr(5);
        }
        EXPECT_EQ(platform::execProgram(exec), *c.wantProgram);
    }
}

TEST(RefreshAutostart, FailureIsLoggedAsAWarning) {
    Fixture f(false);
    auto host = std::make_shared<AutostartHost>();
    host->enabled = true;
    host->setError = "the desktop said no";
    base::CapturedLog captured;
    serviceWith(f, host)->RefreshAutostart();
    EXPECT_EQ(host->setCalls, std::vector<bool>{true});
    EXPECT_TRUE(captured.contains("[WARN] Cannot refresh starting with the computer: the desktop said no"));
}

TEST(OpenLogFolder, HostShowsTheCreatedFolderOrSaysItCannot) {
    Fixture f;
    auto host = std::make_shared<AutostartHost>();
    auto s = serviceWith(f, host);
    fs::remove_all(f.logDir);
    ASSERT_EQ(s->OpenLogFolder().message(), "");
    EXPECT_EQ(host->openedFolders, std::vector<std::string>{app::HostPath(f.logDir)});
    EXPECT_TRUE(fs::is_directory(f.logDir));

    EXPECT_EQ(f.service()->OpenLogFolder().message(), "opening folders is not available");
}

}  // namespace
