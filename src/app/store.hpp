// The desktop program's data folder: the sealed saved setup, the app
// settings and the app lock hash, each written atomically; damaged files are
// moved aside instead of lost, and the plain setup of older versions is
// converted once.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "app/profile.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace tessaline::app {

// The app settings ("settings.json").
struct Settings {
    bool CloseToTray = true;
    bool StartServersAtLogin = false;
    bool TrayNoticeShown = false;
    std::string Language;  // "en", "vi", "zh", "ja", "ko", "pt"; empty follows the system
    std::string LogDir;    // empty: the default log folder
    int64_t LogMaxMB = 1024;
    int64_t LogKeepDays = 0;
    bool Audit = false;
    int64_t AuditKeepDays = 365;

    bool operator==(const Settings&) const = default;
};

void to_json(base::OrderedJson& j, const Settings& s);
void from_json(const base::OrderedJson& j, Settings& s);

// The kind of the one error a damaged or altered "profile.dat" gives.
inline constexpr base::ErrorKind kProfileDamaged{"saved setup damaged"};

// The saved setup in its sealed form: the setup's fields at the top level,
// plus "passwordHashes", each account's bcrypt hash under its exact user
// name. Accounts carry no password here.
struct storedProfile {
    Profile profile;
    std::map<std::string, std::string> Hashes;
};

void to_json(base::OrderedJson& j, const storedProfile& s);
void from_json(const base::OrderedJson& j, storedProfile& s);

// The 32-byte key that seals "profile.dat", made from two 32-byte key inputs
// (the store uses the two its build was given).
std::string setupSealingKey(const std::array<uint8_t, 32>& input1, const std::array<uint8_t, 32>& input2);

// The bytes of a sealed "profile.dat": "TLPF", format 1, a fresh nonce and
// the AES-256-GCM seal of the compact JSON. Accounts' passwords are left out.
base::Result<std::string> sealProfile(const storedProfile& stored, std::string_view key);
// Opens such bytes. Damage of any kind gives the one error of kind
// kProfileDamaged; a newer format gives an error of its own.
base::Result<storedProfile> openProfile(std::string_view sealed, std::string_view key);

class Store {
public:
    // Creates the folder (owner only) when missing, then converts an old
    // "profile.json" once.
    static base::Result<Store> New(std::string dir);

    const std::string& Dir() const { return dir_; }

    // The saved setup, and whether one was found. Without one, or when it
    // cannot be read, the default setup; a damaged file is moved aside.
    struct Loaded {
        Profile profile;
        bool found = false;
        base::Error err;
    };
    Loaded LoadProfile() const;
    // Seals and writes the setup with its accounts' hashes.
    base::Error SaveProfile(const Profile& profile) const;

    Settings LoadSettings() const;
    base::Error SaveSettings(const Settings& settings) const;

    // The app lock password's hash; empty for none.
    std::string LoadLockHash() const;
    // An empty hash removes the lock.
    base::Error SaveLockHash(std::string_view hash) const;

    // Where the log files go when the settings name no folder.
    std::string DefaultLogDir() const;
    // The settings' log folder, or the default one.
    std::string LogDirOf(const Settings& settings) const;

private:
    explicit Store(std::string dir) : dir_(std::move(dir)) {}

    std::string dir_;
};

// The default data folder: "Tessaline" under the per-user configuration
// folder. (TESSALINE_DATA_DIR is the program's choice, not a default: a
// store there keeps its logs inside it.)
base::Result<std::string> DefaultDir();

// Where a path of the program really lies on the computer (shown to users);
// the same path on this platform.
std::string HostPath(const std::string& path);

// Replaces a file of the data folder atomically (owner read and write only);
// no two such writes of the process interleave.
base::Error writeFileAtomic(const std::string& path, std::string_view bytes);

}  // namespace tessaline::app
