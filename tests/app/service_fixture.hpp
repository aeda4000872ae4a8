// What the desktop service tests share: a recording host, free ports, and a
// service over a scratch data folder with its audit trail read back.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/service.hpp"
#include "base/listen.hpp"
#include "support/ports.hpp"
#include "support/scratch.hpp"

namespace tessaline::app::testing {

namespace fs = std::filesystem;
using testsupport::freePort;
using testsupport::TempDir;

// A host that remembers what it was asked to do.
class RecordingHost final : public app::Host {
public:
    base::Result<bool> AutostartEnabled() override { return false; }
    // Records events in the order they arrive. The lock lets the service emit from another thread
    // while a test is counting.
    void Emit(std::string_view event, const base::OrderedJson& value) override {
        std::lock_guard lock(mu);
        events.emplace_back(std::string(event), value);
    }
    base::Error OpenURL(std::string_view) override { return {}; }
    // Answers with its own arguments joined by bars, so a test can check the title and filter the
    // service passed.
    base::Result<std::string> PickFile(std::string_view title, std::string_view filterName,
                                       std::string_view filterPattern) override {
        return std::string(title) + "|" + std::string(filterName) + "|" + std::string(filterPattern);
    }
    base::Result<std::string> PickFolder(std::string_view title) override { return std::string(title); }
    base::Result<std::string> SaveFile(std::string_view title, std::string_view fileName) override {
        std::lock_guard lock(mu);
        saveFileAsked = std::string(title) + "|" + std::string(fileName);
        return saveFileAnswer;
    }
    base::Error SetAutostart(bool) override { return {}; }

    size_t count(std::string_view event) const {
        std::lock_guard lock(mu);
        return std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.first == event; });
    }

    // Mutable because count() is const and still has to lock it. It guards the events and the
    // SaveFile record.
    mutable std::mutex mu;
    std::vector<std::pair<std::string, base::OrderedJson>> events;
    std::string saveFileAnswer;  // the path SaveFile answers; empty: cancelled
    std::string saveFileAsked;   // "title|proposed name" of the last SaveFile
};


// The second argument is a typed password, not a hash as in the profile tests. The hash stays
// empty until something hashes the password.
inline app::Account account(const std::string& user, const std::string& password) {
    app::Account a;
    a.User = user;
    a.Password = password;
    a.Read = a.List = true;
    return a;
}

// Everything one service needs: a data folder, a log folder with the audit
// trail on, a shared root and a host that records events.
struct Fixture {
    // Must stay the first member: root, logDir and the store are built from it, and members are
    // initialised in the order they are declared.
    TempDir dir{"tessaline-service"};
    std::string root = dir.file("share");
    std::string logDir = dir.file("logs");
    std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
    app::Store store;

    // The settings are saved before a service exists, so a service made later finds the log folder
    // and the audit switch in the store. Failures throw because fatal test assertions cannot be
    // used in a constructor.
    explicit Fixture(bool audit = true) : store(openStore()) {
        fs::create_directories(root);
        app::Settings settings;
        settings.LogDir = logDir;
        settings.Audit = audit;
        if (auto err = store.SaveSettings(settings)) throw std::runtime_error(err.message());
    }

    app::Store openStore() {
        auto s = app::Store::New(dir.file("data"));
        if (!s) throw std::runtime_error(s.error().message());
        return *s;
    }

    // Each call builds a new service over the same host and store, so a second one sees what the
    // first has saved.
    std::shared_ptr<Service> service() { return app::Service::New(host, store, std::make_shared<app::LogBuffer>()); }

    // Plain FTP on loopback with one account.
    app::Profile ftpSetup(int port, const std::string& ip = "127.0.0.1") const {
        // The defaults have SFTP on; switching it and FTPS off means that a test needs just one
        // free port.
        app::Profile p = app::DefaultProfile();
        p.IP = ip;
        p.Root = root;
        p.FTP = {true, port};
        p.FTPS.Enabled = false;
        p.SFTP.Enabled = false;
        p.Accounts = {account("alice", "alice-password")};
        return p;
    }

    struct AuditLine {
        std::string type, outcome, detail, error;
    };
    // Reads the trail from disk again on each call, from the folder the fixture was set up with,
    // even if the service has since moved its logs. No audit folder yet gives an empty list.
    std::vector<AuditLine> auditLines() const {
        std::vector<AuditLine> out;
        const fs::path auditDir = fs::path(logDir) / "audit";
        if (!fs::exists(auditDir)) return out;
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(auditDir)) files.push_back(entry.path());
        // Directory iteration has no defined order. Sorting by name keeps the result stable from
        // run to run.
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            std::ifstream in(file);
            for (std::string line; std::getline(in, line);) {
                if (line.empty()) continue;
                auto j = base::OrderedJson::parse(line);
                // Fields missing from a record read as empty text. A line that is not JSON makes
                // parse() throw and so fails the test.
                out.push_back({j.value("type", ""), j.value("outcome", ""), j.value("detail", ""), j.value("error", "")});
            }
        }
        return out;
    }
    // Keeps the order of the trail, so tests can pick out the first or second record of a type by
    // index.
    std::vector<AuditLine> auditOf(std::string_view type) const {
        std::vector<AuditLine> out;
        for (auto& line : auditLines())
            if (line.type == type) out.push_back(line);
        return out;
    }
};

}  // namespace tessaline::app::testing
