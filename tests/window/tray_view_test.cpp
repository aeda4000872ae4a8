#include "window/tray_view.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaline::window {
namespace {

app::State state(std::string language, bool running, std::vector<std::string> listening, std::string error) {
    app::State s;
    s.Language = std::move(language);
    s.Running = running;
    s.Listening = std::move(listening);
    s.Error = std::move(error);
    return s;
}

TEST(TrayView, ShowsWhatTheStateSaysInItsLanguage) {
    struct Case {
        const char* name;
        app::State state;
        std::string status, toggle, tooltip;
    };
    const std::vector<Case> cases = {
        {"running lists every line", state("en", true, {"FTP 10.0.0.5:2121 (+1)", "SFTP 10.0.0.5:2222"}, ""),
         "Sharing: FTP 10.0.0.5:2121 (+1), SFTP 10.0.0.5:2222", "Stop sharing", "Tessaline \u2013 sharing"},
        {"stopped by a failure names it", state("en", false, {}, "another program already uses port 2121"),
         "Stopped: another program already uses port 2121", "Start sharing", "Tessaline \u2013 not sharing"},
        {"idle", state("en", false, {}, ""), "Not sharing", "Start sharing", "Tessaline \u2013 not sharing"},
        // A locked state carries no lines: the bare text, without a dangling separator.
        {"running while locked", state("en", true, {}, ""), "Sharing", "Stop sharing", "Tessaline \u2013 sharing"},
        {"locked in Chinese drops the full-width colon", state("zh", true, {}, ""), "\u6b63\u5728\u5171\u4eab",
         "", ""},
        {"unknown language falls back to English", state("xx", false, {}, ""), "Not sharing", "Start sharing",
         "Tessaline \u2013 not sharing"},
        {"Portuguese", state("pt", true, {"FTP 10.0.0.5:21"}, ""), "Compartilhando: FTP 10.0.0.5:21", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TrayView view = trayView(c.state);
        EXPECT_EQ(view.status, c.status);
        if (!c.toggle.empty()) {
            EXPECT_EQ(view.toggle, c.toggle);
        }
        if (!c.tooltip.empty()) {
            EXPECT_EQ(view.tooltip, c.tooltip);
        }
        EXPECT_FALSE(view.open.empty());
        EXPECT_FALSE(view.quit.empty());
    }
}

TEST(TrayView, EnglishLabelsOfTheFixedItems) {
    const TrayView view = trayView(state("en", false, {}, ""));
    EXPECT_EQ(view.open, "Open Tessaline");
    EXPECT_EQ(view.quit, "Quit");
}

}  // namespace
}  // namespace tessaline::window
