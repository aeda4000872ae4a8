// The log settings the user edits: their bounds, and the rules that keep the
// log folder usable and out of every shared folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace tessaline::app {

struct LogSettings {
    std::string Dir;  // empty: the default folder
    int64_t MaxMB = 0;
    int64_t KeepDays = 0;
    bool Audit = false;
    int64_t AuditKeepDays = 0;
};
void to_json(base::OrderedJson& j, const LogSettings& s);
void from_json(const base::OrderedJson& j, LogSettings& s);

// The settings as the log view shows them, with the folders in use.
struct LogSettingsView {
    LogSettings settings;
    std::string DefaultDir;
    std::string ActiveDir;
    std::string AuditDir;
    int64_t SizeBytes = 0;
    bool AuditActive = false;
};
void to_json(base::OrderedJson& j, const LogSettingsView& v);

// The numbers' bounds, checked in a fixed order.
base::Error checkLogSettingsBounds(const LogSettings& s);

// The folder to store for the typed one: empty for the default folder, the
// current setting's text when the typed folder is its shown form, else the
// cleaned folder. Relative folders are refused.
base::Result<std::string> chooseLogDir(const std::string& typed, const std::string& current,
                                       const std::string& defaultDir);

// Refuses a log folder that lies in, is, or contains any shared folder,
// following links of the parts that exist.
base::Error checkLogDirNotShared(const std::string& logDir, const std::vector<std::string>& shared);

// Creates the folder (owner only) when missing and proves a file can be
// written in it.
base::Error checkLogDirWritable(const std::string& dir);

}  // namespace tessaline::app
