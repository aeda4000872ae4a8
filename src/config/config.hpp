// The server configuration record: what one run of the servers needs, shared
// by reference between the engine, the protocol services, the admin API and
// the desktop service, and able to export itself to a configuration file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "auth/account.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "config/trigger.hpp"

namespace tessaline::config {

class Config {
public:
    Config() = default;
    // Not copyable: Snapshot is the one way to copy a configuration.
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

private:
    mutable std::shared_mutex mu;     // guards every field below
    mutable std::mutex persistMu;     // serialises file writes; taken before mu

public:
    std::string IP;
    int64_t PortFTP = 0;
    int64_t PortFTPS = 0;
    int64_t PortSFTP = 0;
    std::string Root;
    std::vector<auth::Account> Accounts;
    std::string FileConfigPath;  // empty: no file
    std::string FileConfigType;  // "binary" (any case) selects the sealed form
    std::string FileConfigPass;  // secret: never written, shown or logged
    std::string APIListen;
    int64_t APIPort = 0;
    bool APITLS = false;
    std::string APITLSCert;
    std::string APITLSKey;
    bool APIInsecureHTTP = false;
    std::string FTPSCert;
    std::string FTPSKey;
    std::string SSHHostKey;
    std::string FTPPassive;
    int64_t MaxConns = 0;
    int64_t MaxConnsPerIP = 0;
    int64_t MaxMB = 0;
    bool LogEnabled = false;
    int64_t LogMaxSizeKB = 0;
    std::string LogAutoSaveFTP;
    std::string LogAutoSaveFTPS;
    std::string LogAutoSaveSFTP;
    std::vector<std::string> IPWhitelist;
    std::vector<std::string> IPBlacklist;
    std::vector<std::string> AdminUsers;
    std::vector<std::string> AdminGroups;
    int64_t BFMaxTries = 0;
    int64_t BFBlockMin = 0;
    std::vector<TriggerConfig> Triggers;
    bool APIPublic = false;
    std::vector<std::string> AllowedTriggerCommands;
    bool EnableScriptTriggers = false;
    int64_t TriggerMaxDepth = 0;

    // The reader/writer lock over the fields, for callers that read or change
    // them while the servers run.
    void RLock() const { mu.lock_shared(); }
    void RUnlock() const { mu.unlock_shared(); }
    void Lock() { mu.lock(); }
    void Unlock() { mu.unlock(); }
    // The same lock held for a scope.
    [[nodiscard]] std::shared_lock<std::shared_mutex> ReadLock() const { return std::shared_lock(mu); }
    [[nodiscard]] std::unique_lock<std::shared_mutex> WriteLock() { return std::unique_lock(mu); }

    // An independent copy taken under the reader lock, with fresh locks.
    std::unique_ptr<Config> Snapshot() const;

    // The 27 settings the admin API may show; no accounts, triggers, secrets,
    // key files or file-export settings.
    base::Json PublicView() const;

    base::Error SaveToFile(const std::string& path) const;
    base::Error SaveEncryptedFile(const std::string& path, std::string_view password) const;
    // Writes to FileConfigPath in the form FileConfigType selects.
    base::Error Persist() const;

    // The configuration file's top-level map; a map is written with its keys
    // in ascending byte order. The caller holds the reader lock.
    using OutputMap = std::map<std::string, base::OrderedJson>;
    OutputMap buildOutputMap() const;
    // An account home as written to the file: relative to Root when inside
    // it, "." when it is Root, otherwise unchanged. Reads Root: the caller
    // holds the reader lock.
    std::string homeForFile(const std::string& home) const;

private:
    // The plain JSON text; takes the reader lock. The caller holds persistMu.
    std::string encodePlain() const;
};

// Splits a comma list, trimming each item and dropping empty ones.
std::vector<std::string> SplitList(std::string_view text);

struct PortRange {
    int First = 0;
    int Last = 0;

    bool operator==(const PortRange&) const = default;
};

// Parses "N" or "A-B" with 1024 <= A <= B <= 65535; blank text gives {0, 0}
// (no range configured).
base::Result<PortRange> ParsePassivePorts(std::string_view text);

}  // namespace tessaline::config
