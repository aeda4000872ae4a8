#include "app/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>

#include "base/crypto.hpp"
#include "base/fileio.hpp"
#include "base/files.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"
#include "base/syserr.hpp"
#include "platform/folders.hpp"

// The key inputs come from the build (src/app/CMakeLists.txt), never from
// the sources.
#if !defined(TESSALINE_SETUP_KEY_1) || !defined(TESSALINE_SETUP_KEY_2)
#error "the build must define TESSALINE_SETUP_KEY_1 and TESSALINE_SETUP_KEY_2"
#endif

namespace tessaline::app {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMagic = "TLPF";
constexpr unsigned char kFormatVersion = 1;
constexpr size_t kHeaderSize = 5;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kSmallestSealed = kHeaderSize + kNonceSize + kTagSize;

constexpr std::string_view kProfileFile = "profile.dat";
constexpr std::string_view kBadProfileFile = "profile.bad";
constexpr std::string_view kOldProfileFile = "profile.json";
constexpr std::string_view kBadOldProfileFile = "profile.json.bad";
constexpr std::string_view kSettingsFile = "settings.json";
constexpr std::string_view kLockFile = "lock";

constexpr int64_t kDefaultLogMaxMB = 1024;
constexpr int64_t kLargestLogMaxMB = 1048576;
constexpr int64_t kLargestKeepDays = 36500;
constexpr int64_t kDefaultAuditKeepDays = 365;

using KeyInput = std::array<uint8_t, 32>;

consteval uint8_t hexValue(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    throw "a setup key input holds a character that is not a hexadecimal digit";
}

template <size_t N>
consteval KeyInput decodeKeyInput(const char (&hex)[N]) {
    static_assert(N == 2 * 32 + 1, "a setup key input is 64 hexadecimal digits");
    KeyInput out{};
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(hexValue(hex[2 * i]) << 4 | hexValue(hex[2 * i + 1]));
    return out;
}

constexpr KeyInput kKeyInput1 = decodeKeyInput(TESSALINE_SETUP_KEY_1);
constexpr KeyInput kKeyInput2 = decodeKeyInput(TESSALINE_SETUP_KEY_2);

// Made afresh for every seal and open rather than kept in memory.
std::string buildSealingKey() { return setupSealingKey(kKeyInput1, kKeyInput2); }

const base::Error& errDamaged() {
    static const base::Error err("the saved setup is damaged or was changed outside Tessaline", kProfileDamaged);
    return err;
}

std::string inDir(const std::string& dir, std::string_view name) { return (fs::path(dir) / name).string(); }

// Lexically cleaned, without a trailing separator; "." for the empty path.
std::string cleanPath(const std::string& path) {
    std::string text = fs::path(path).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text.empty() ? "." : text;
}

// Decodes JSON text over what `out` holds. A top-level null changes nothing,
// as for any absent value.
template <typename T>
base::Error decodeJSON(std::string_view text, T& out) {
    try {
        const auto j = base::OrderedJson::parse(text);
        if (!j.is_null()) from_json(j, out);
    } catch (const base::OrderedJson::exception& e) {
        return base::Error(e.what());
    }
    return {};
}

base::Result<storedProfile> readProfileFile(const std::string& path) {
    auto bytes = base::readFile(path);
    if (!bytes) return base::fail(bytes.error());
    return openProfile(*bytes, buildSealingKey());
}

base::Error writeProfileFile(const std::string& path, const storedProfile& stored) {
    auto sealed = sealProfile(stored, buildSealingKey());
    if (!sealed) return sealed.error();
    return writeFileAtomic(path, *sealed);
}

// Moves a damaged file aside under `target`, keeping up to two older copies
// (".1", ".2"), and says so in the log.
void setAside(const std::string& dir, std::string_view source, std::string_view target, const base::Error& reason) {
    const std::string targetPath = inDir(dir, target);
    struct stat st {};
    if (::lstat(targetPath.c_str(), &st) == 0) {
        (void)::unlink((targetPath + ".2").c_str());
        (void)::rename((targetPath + ".1").c_str(), (targetPath + ".2").c_str());
        (void)::rename(targetPath.c_str(), (targetPath + ".1").c_str());
    }
    const std::string sourcePath = inDir(dir, source);
    if (::rename(sourcePath.c_str(), targetPath.c_str()) != 0) {
        const int err = errno;
        const base::Error moveErr = base::sysError("rename " + sourcePath + " " + targetPath, err);
        base::logError("Saved setup %s: %v; could not move it aside: %v", source, reason, moveErr);
        return;
    }
    base::logWarn("Saved setup %s: %v. It was moved to %s and Tessaline uses a new setup.", source, reason, targetPath);
}

// Converts the plain "profile.json" of older versions into "profile.dat"
// once; a readable sealed setup wins over it.
void migrateOldProfile(const std::string& dir) {
    const std::string oldPath = inDir(dir, kOldProfileFile);
    auto old = base::readFile(oldPath);
    if (!old) {
        if (!old.error().is(base::kNotExist)) base::logError("Reading the old saved setup: %v", old.error());
        return;
    }

    const std::string sealedPath = inDir(dir, kProfileFile);
    if (auto current = readProfileFile(sealedPath); !current) {
        const base::Error& err = current.error();
        if (err.is(kProfileDamaged)) {
            setAside(dir, kProfileFile, kBadProfileFile, err);
        } else if (!err.is(base::kNotExist)) {
            base::logError("Reading the saved setup: %v", err);
            return;
        }

        storedProfile stored;
        if (base::Error decodeErr = decodeJSON(*old, stored)) {
            setAside(dir, kOldProfileFile, kBadOldProfileFile, base::errorf("not valid JSON: %w", decodeErr));
            return;
        }
        if (base::Error writeErr = writeProfileFile(sealedPath, stored)) {
            base::logError("Converting the saved setup: %v", writeErr);
            return;
        }
        if (auto back = readProfileFile(sealedPath); !back) {
            base::logError("Converting the saved setup: %s does not read back: %v", kProfileFile, back.error());
            return;
        }
    }

    if (::unlink(oldPath.c_str()) != 0) {
        const int err = errno;
        if (err != ENOENT)
            base::logError("Removing the old saved setup %s: %v", kOldProfileFile,
                           base::sysError("remove " + oldPath, err));
    }
}

void clampSettings(Settings& s) {
    if (s.LogMaxMB < 0 || s.LogMaxMB > kLargestLogMaxMB) s.LogMaxMB = kDefaultLogMaxMB;
    if (s.LogKeepDays < 0 || s.LogKeepDays > kLargestKeepDays) s.LogKeepDays = 0;
    if (s.AuditKeepDays < 0 || s.AuditKeepDays > kLargestKeepDays) s.AuditKeepDays = kDefaultAuditKeepDays;
}

}  // namespace

// JSON forms.

void to_json(base::OrderedJson& j, const Settings& s) {
    j = base::OrderedJson::object();
    j["closeToTray"] = s.CloseToTray;
    j["startServersAtLogin"] = s.StartServersAtLogin;
    j["trayNoticeShown"] = s.TrayNoticeShown;
    j["language"] = s.Language;
    j["logDir"] = s.LogDir;
    j["logMaxMB"] = s.LogMaxMB;
    j["logKeepDays"] = s.LogKeepDays;
    j["audit"] = s.Audit;
    j["auditKeepDays"] = s.AuditKeepDays;
}

void from_json(const base::OrderedJson& j, Settings& s) {
    base::readMember(j, "closeToTray", s.CloseToTray);
    base::readMember(j, "startServersAtLogin", s.StartServersAtLogin);
    base::readMember(j, "trayNoticeShown", s.TrayNoticeShown);
    base::readMember(j, "language", s.Language);
    base::readMember(j, "logDir", s.LogDir);
    base::readMember(j, "logMaxMB", s.LogMaxMB);
    base::readMember(j, "logKeepDays", s.LogKeepDays);
    base::readMember(j, "audit", s.Audit);
    base::readMember(j, "auditKeepDays", s.AuditKeepDays);
}

void to_json(base::OrderedJson& j, const storedProfile& s) {
    to_json(j, s.profile);
    j["passwordHashes"] = s.Hashes;
}

void from_json(const base::OrderedJson& j, storedProfile& s) {
    from_json(j, s.profile);
    base::readMember(j, "passwordHashes", s.Hashes);
}

// Sealing.

std::string setupSealingKey(const std::array<uint8_t, 32>& input1, const std::array<uint8_t, 32>& input2) {
    std::string material(input1.size(), '\0');
    for (size_t i = 0; i < input1.size(); ++i)
        material[i] = static_cast<char>(input1[i] ^ input2[input2.size() - 1 - i]);
    material += kMagic;
    return base::sha256(material);
}

base::Result<std::string> sealProfile(const storedProfile& stored, std::string_view key) {
    storedProfile withoutPasswords = stored;
    for (auto& account : withoutPasswords.profile.Accounts) account.Password.clear();
    const std::string plain = base::encodeJSON(base::OrderedJson(withoutPasswords));

    std::string out(kMagic);
    out += static_cast<char>(kFormatVersion);
    const std::string header = out;
    out += base::randomBytes(kNonceSize);
    auto sealed = base::aesGcmSeal(key, std::string_view(out).substr(kHeaderSize), plain, header);
    if (!sealed) return base::fail(sealed.error());
    out += *sealed;
    return out;
}

base::Result<storedProfile> openProfile(std::string_view sealed, std::string_view key) {
    if (sealed.size() < kSmallestSealed || sealed.substr(0, kMagic.size()) != kMagic) return base::fail(errDamaged());
    const auto version = static_cast<unsigned char>(sealed[kMagic.size()]);
    if (version == 0) return base::fail(errDamaged());
    if (version != kFormatVersion)
        return base::fail(base::errorf("the saved setup was written by a newer Tessaline (format %d)", version));

    auto plain = base::aesGcmOpen(key, sealed.substr(kHeaderSize, kNonceSize), sealed.substr(kHeaderSize + kNonceSize),
                                  sealed.substr(0, kHeaderSize));
    if (!plain) return base::fail(errDamaged());
    storedProfile stored;
    if (decodeJSON(*plain, stored)) return base::fail(errDamaged());
    return stored;
}

// The store.

base::Result<Store> Store::New(std::string dir) {
    if (base::Error err = base::makeDirs(dir, 0700)) return base::fail(err);
    migrateOldProfile(dir);
    return Store(std::move(dir));
}

Store::Loaded Store::LoadProfile() const {
    auto stored = readProfileFile(inDir(dir_, kProfileFile));
    if (!stored) {
        const base::Error& err = stored.error();
        if (err.is(base::kNotExist)) return {DefaultProfile(), false, {}};
        // A file from a newer version stays where it is for that version.
        if (err.is(kProfileDamaged)) setAside(dir_, kProfileFile, kBadProfileFile, err);
        return {DefaultProfile(), false, base::errorf("saved profile: %w", err)};
    }

    Profile profile = std::move(stored->profile);
    for (auto& account : profile.Accounts) {
        account.Password.clear();
        const auto hash = stored->Hashes.find(account.User);
        account.hash = hash == stored->Hashes.end() ? std::string() : hash->second;
        account.HasPassword = !account.hash.empty();
    }
    const Profile defaults = DefaultProfile();
    if (profile.BFMaxTries == 0) profile.BFMaxTries = defaults.BFMaxTries;
    if (profile.BFBlockMin == 0) profile.BFBlockMin = defaults.BFBlockMin;
    if (profile.IP.empty()) profile.IP = defaults.IP;
    if (profile.API.Port == 0) profile.API.Port = defaults.API.Port;
    return {std::move(profile), true, {}};
}

base::Error Store::SaveProfile(const Profile& profile) const {
    storedProfile stored{profile, {}};
    for (auto& account : stored.profile.Accounts) {
        stored.Hashes[account.User] = account.hash;
        account.Password.clear();
    }
    return writeProfileFile(inDir(dir_, kProfileFile), stored);
}

Settings Store::LoadSettings() const {
    Settings settings;
    if (auto text = base::readFile(inDir(dir_, kSettingsFile))) {
        if (base::Error err = decodeJSON(*text, settings)) {
            base::logWarn("settings.json is damaged and was ignored: %v", err);
            settings = Settings{};
        }
    }
    clampSettings(settings);
    return settings;
}

base::Error Store::SaveSettings(const Settings& settings) const {
    return writeFileAtomic(inDir(dir_, kSettingsFile), base::encodeJSON(base::OrderedJson(settings), 2));
}

std::string Store::LoadLockHash() const {
    auto text = base::readFile(inDir(dir_, kLockFile));
    if (!text) return {};
    return std::string(base::trimSpace(*text));
}

base::Error Store::SaveLockHash(std::string_view hash) const {
    const std::string path = inDir(dir_, kLockFile);
    if (!hash.empty()) return writeFileAtomic(path, hash);
    if (::unlink(path.c_str()) != 0) {
        const int err = errno;
        if (err != ENOENT) return base::sysError("remove " + path, err);
    }
    return {};
}

std::string Store::LogDirOf(const Settings& settings) const {
    return settings.LogDir.empty() ? DefaultLogDir() : settings.LogDir;
}

std::string Store::DefaultLogDir() const {
    if (auto defaultDir = DefaultDir(); defaultDir && base::equalFold(cleanPath(*defaultDir), cleanPath(dir_))) {
        const std::string stateDir = platform::UserStateDir();
        if (!stateDir.empty()) return (fs::path(stateDir) / "Tessaline" / "logs").string();
    }
    return inDir(dir_, "logs");
}

base::Result<std::string> DefaultDir() {
    const std::string configDir = platform::UserConfigDir();
    if (configDir.empty())
        return base::fail(base::Error("no per-user configuration folder: neither $XDG_CONFIG_HOME nor $HOME is set"));
    return inDir(configDir, "Tessaline");
}

std::string HostPath(const std::string& path) { return path; }

base::Error writeFileAtomic(const std::string& path, std::string_view bytes) {
    return base::writeFileAtomic(path, bytes,
                                 base::AtomicWriteOptions{.mode = 0600, .tempPrefix = ".tmp-", .serialized = true});
}

}  // namespace tessaline::app
