// The settings table: one row per setting of serverConfig.json beyond its three fields.
#ifndef TESSALY_APP_SETTINGS_H_
#define TESSALY_APP_SETTINGS_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/json_reader.h"
#include "base/settings.h"

namespace tessaly {

// One setting: its key, what it defaults to, how its text is read and
// checked, what is logged when it cannot be, and where its value goes.
struct SettingRow {
  std::string key;
  // What an absent or empty value means, in the README's words ("64",
  // "off", "none").
  std::string fallback;
  // Reads a non-empty text into its place in `settings`; false, leaving
  // `settings` as it was, when the text cannot be read.
  std::function<bool(std::string_view text, Settings& settings)> read;
  // The log line for a text that cannot be read; "{}" stands for the text.
  std::string unreadableLine;
  // Whether the value is a secret, never to be shown.
  bool secret = false;
};

// Every setting, in the order of the README's table.
const std::vector<SettingRow>& settingRows();

// One setting's value as the file gave it: the text of its last string,
// true, false or number (a number as written; empty when absent, null or
// empty) and the kind of its last non-null value.
struct RawSetting {
  std::string text;
  JsonKind kind = JsonKind::kNone;
};
// The raw values of a file, one per row of settingRows(), in that order.
using RawSettings = std::vector<RawSetting>;

// What became of one setting.
enum class SettingState {
  kDefault,     // absent or empty: the default holds
  kTaken,       // read into its place
  kUnreadable,  // a value that cannot be read: the default holds
};

struct SettingReport {
  const SettingRow* row = nullptr;
  SettingState state = SettingState::kDefault;
  std::string line;  // what to log about it; empty for nothing
};

struct SettingsRead {
  Settings settings;
  std::vector<SettingReport> reports;  // one per row, in row order
};

// Reads every row's raw value; logs nothing. `raw` holds one value per
// row (a shorter list reads as absent values). A string, true, false or a
// whole number is read as its text ("proofOfWork": 18 as "18"); a number
// with a fraction or an exponent, an array or an object cannot be read.
SettingsRead readSettings(const RawSettings& raw);

// Logs the line of each report that has one, in row order, then the line
// that names the captcha settings that are on.
void logSettings(const SettingsRead& read);

}  // namespace tessaly

#endif  // TESSALY_APP_SETTINGS_H_
