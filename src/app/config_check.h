// The configuration check: what the service would make of its working folder, before it starts.
#ifndef TESSALY_APP_CONFIG_CHECK_H_
#define TESSALY_APP_CONFIG_CHECK_H_

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/dataset.h"

namespace tessaly {

// One finding, as one line: "ok: ", "warning: " or "error: " and the text.
struct CheckFinding {
  enum class Level { kOk, kWarning, kError };
  Level level = Level::kOk;
  std::string text;
  std::string line() const;
};

// Reads ./mongodbConfig.json and ./serverConfig.json as the service does
// (the same decoding and settings table) and reports, in this order: each
// file, whether it reads and parses as a JSON object; each of its members,
// taken, ignored (no such key, or a record field's value that is not a
// string) or unreadable (a setting's value it cannot read), with the
// reason; a missing site secret where answerOnce or the widget is on, or a
// short one; a serverIP that bindServerIP cannot bind; the image folder,
// whether it is a folder; each category and its picture count; the
// entries skipped as no pictures (a few by name, then a count);
// whether each question's category holds pictures (under balanced draws,
// the pools of each); whether the database
// answers at the configured address within `databaseWait`; with
// proofOfWork, where its key comes from (configured, kept in the store, or
// to be drawn and kept there by the first start). Errors are
// what leaves the service without something it was configured with.
std::vector<CheckFinding> checkConfiguration(
    std::chrono::milliseconds databaseWait = std::chrono::seconds(2));

// Writes the findings, one line each, and a summary line to standard
// output, every control byte written as "\xNN" so that a NUL, a line feed
// or an escape sequence in a key or value cannot cut or forge a line; 0
// when none is an error, else 1.
int runConfigurationCheck();

// `text` with each byte below 0x20 and 0x7f as "\x" and two hex digits.
std::string escapeControlBytes(std::string_view text);

// What is wrong when the category of `question` holds no picture (empty
// when it does): with no other question that holds one, every captcha's
// right answer is then to select nothing (`othersHeld` false); else the
// question is never asked.
std::string questionCategoryWarning(std::string_view question, std::size_t pictures,
                                    bool othersHeld = false);

// How many pictures the category of `question` holds in `d`.
std::size_t questionPictures(const Dataset& d, const std::string& question);

}  // namespace tessaly

#endif  // TESSALY_APP_CONFIG_CHECK_H_
