#include "platform/sandbox.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "support/scratch.hpp"

namespace tessaline::platform {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

TEST(Sandbox, FlatpakOrSnapMakeThePackagedCase) {
    struct Case {
        const char* what;
        std::optional<std::string> flatpakId, snap;
        bool infoFile;
        bool want;
    };
    const Case cases[] = {
        {"ordinary installation", std::nullopt, std::nullopt, false, false},
        {"Flatpak by its variable", "org.example.Tessaline", std::nullopt, false, true},
        {"Flatpak by its info file", std::nullopt, std::nullopt, true, true},
        {"Snap", std::nullopt, "/snap/tessaline/12", false, true},
        {"empty variables", "", "", false, false},
    };
    for (const auto& c : cases) {
        TempDir dir("tessaline-sandbox");
        const std::string info = dir.file(".flatpak-info");
        if (c.infoFile) std::ofstream(info) << "[Application]\nname=org.example.Tessaline\n";
        ScopedEnv flatpak("FLATPAK_ID", c.flatpakId), snap("SNAP", c.snap);
        EXPECT_EQ(runningInSandbox(info), c.want) << c.what;
    }
}

}  // namespace
}  // namespace tessaline::platform
