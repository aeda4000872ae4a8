#include "platform/instance_lock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/files.hpp"
#include "support/scratch.hpp"

namespace tessaline::platform {
namespace {

TEST(InstanceLock, SecondHolderIsRefusedNamingTheFirstUntilItLetsGo) {
    testsupport::TempDir dir;
    {
        auto first = InstanceLock::Acquire(dir.str());
        ASSERT_TRUE(first) << first.error().message();
        EXPECT_EQ(*base::readFile(dir.file("instance.lock")), std::to_string(getpid()) + "\n");

        // Another process sees the holder's id in the refusal.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto second = InstanceLock::Acquire(dir.str());
            const std::string expected = "Tessaline is already running with the data folder " + dir.str() +
                                         " (process " + std::to_string(getppid()) + ")";
            _exit(!second && second.error().message() == expected ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Released with its holder; the file left behind does not block.
    EXPECT_TRUE(InstanceLock::Acquire(dir.str()));
}

TEST(InstanceLock, MissingFolderIsAnError) {
    testsupport::TempDir dir;
    auto lock = InstanceLock::Acquire(dir.file("absent"));
    ASSERT_FALSE(lock);
    EXPECT_NE(lock.error().message().find("cannot open"), std::string::npos);
}

}  // namespace
}  // namespace tessaline::platform
