// Accounts and calls shared by the tests of the settings, log file and
// trigger resources.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "auth/user_manager.hpp"

namespace tessaline::api::testing {

// The standard accounts, and: cora with "config", lena with
// "activity_log", trina with "triggers", wendy with "triggers" and
// "webhooks".
inline std::vector<auth::Account> resourceAccounts() {
    auto accounts = standardAccounts();
    accounts.push_back(account("cora", {.Config = true}));
    accounts.push_back(account("lena", {.ActivityLog = true}));
    accounts.push_back(account("trina", {.Triggers = true}));
    accounts.push_back(account("wendy", {.Triggers = true, .Webhooks = true}));
    return accounts;
}

// One request as `user`, with an optional JSON body.
inline testsupport::HttpResponse call(RunningAPI& api, const std::string& method, const std::string& target,
                                      const std::string& user, const std::string& body = "") {
    std::vector<std::pair<std::string, std::string>> headers{
        {"Authorization", testsupport::basicAuth(user, kPassword)}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return testsupport::httpRequest(api.port(), testsupport::requestText(method, target, headers, body));
}

class ResourcesTest : public APITest {
protected:
    // The API with the resource accounts; every change it announces is
    // counted in `changes`.
    std::unique_ptr<RunningAPI> startAPI(std::shared_ptr<config::Config> cfg = standardConfig()) {
        return std::make_unique<RunningAPI>(std::move(cfg), auth::NewUserManager(resourceAccounts()),
                                            std::vector<Option>{WithOnChange([this] { ++changes; })});
    }

    std::atomic<int> changes = 0;
};

}  // namespace tessaline::api::testing
