// Configuration files: what a file's content yields, and the read-error lines.
#include "app/config.h"

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "support/capture.h"
#include "support/temp_dir.h"

namespace tessaly {
namespace {

// Follows a configuration file from its JSON text to the values start-up uses. decodeServerConfig
// fills the record's three fields and, if given a RawSettings, the texts of the other keys;
// readSettings turns those into Settings with a report for each table row, and logSettings writes
// the lines. readSettingsOf runs that whole path for the settings tests. Two tests go through
// settingRows() itself, so a setting added to the table also needs an entry in their maps. The
// last tests read real files and check what is printed when that fails.
TEST(ConfigDecode, ServerFileContentsAgainstTheFieldsTheyYield) {
  struct Case {
    const char* text;
    ServerConfig want;
  };
  // Expected records list ServerIP, ServerPort and ImgsFolder in that order. Blank text, null, an
  // array or a bare string give an empty record, just as a syntax error does.
  const Case cases[] = {
      {R"({"serverIP":"1.2.3.4","serverPort":"8080","imgsFolder":"imgs"})",
       {"1.2.3.4", "8080", "imgs"}},
      {"", {}},
      {"   \n\t ", {}},
      {"null", {}},
      {R"(["8080"])", {}},
      {R"("8080")", {}},
      // A syntax error anywhere stores nothing, not even the fields before it.
      {R"({"serverPort":"8080","imgsFolder":"imgs",})", {}},
      {R"({"serverPort":"8080"} trailing)", {}},
      {R"({"serverPort":"8080"}   )"
       "\n",
       {"", "8080", ""}},
      // A number where text is expected leaves that field; the others are taken.
      {R"({"serverPort":8080,"imgsFolder":"imgs"})", {"", "", "imgs"}},
      {R"({"serverPort":null,"imgsFolder":true})", {}},
      {R"({"serverPort":{"a":"b"},"imgsFolder":["x"],"serverIP":"ip"})", {"ip", "", ""}},
      // Keys in other letter cases are accepted; other keys are skipped.
      {R"({"ServerPort":"1","IMGSFOLDER":"f","SERVERip":"i","comment":"x"})", {"i", "1", "f"}},
      // The last string of a repeated key wins; a later null changes nothing.
      {R"({"serverPort":"1","serverPort":"2","serverPort":null})", {"", "2", ""}},
      {R"({"imgsFolder":"a\/b\u0041\n"})", {"", "", "a/bA\n"}},
      {R"({"imgsFolder":"images/"})", {"", "", "images/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ServerConfig got = decodeServerConfig(c.text);
    EXPECT_EQ(got.ServerIP, c.want.ServerIP);
    EXPECT_EQ(got.ServerPort, c.want.ServerPort);
    EXPECT_EQ(got.ImgsFolder, c.want.ImgsFolder);
  }
}

// The three record fields take strings only; any other value leaves its
// field empty, as ever, and gives one warning line.
TEST(ConfigDecode, ARecordFieldThatIsNoStringIsEmptyAndWarnedOf) {
  struct Case {
    const char* text;
    std::vector<std::string> warnings;
  };
  // Warnings come in the record's order, not the file's: imgsFolder stands first in the third
  // row's text but last in its warnings. Text with a syntax error yields no warning at all.
  const Case cases[] = {
      {R"({"serverIP":"1.2.3.4","serverPort":"8080","imgsFolder":"imgs"})", {}},
      {R"({"serverPort":8080,"imgsFolder":"imgs"})",
       {"warning: serverPort is a number, not text: it is not used"}},
      {R"({"imgsFolder":["a"],"serverIP":true,"serverPort":{"p":1}})",
       {"warning: serverIP is a boolean, not text: it is not used",
        "warning: serverPort is an object, not text: it is not used",
        "warning: imgsFolder is an array, not text: it is not used"}},
      // The last value counts, as for the field itself; null is no value.
      {R"({"serverPort":8080,"serverPort":"8080","serverIP":null})", {}},
      {R"({"serverPort":8080,)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Filled beforehand to show that the call clears the list before adding its own lines.
    std::vector<std::string> warnings{"left from before"};
    (void)decodeServerConfig(c.text, nullptr, nullptr, &warnings);
    EXPECT_EQ(warnings, c.warnings);
  }
}

// What one server file makes of the settings, and the lines start-up would log.
struct ReadText {
  SettingsRead read;
  // Lines without their time stamps, each still ending in its newline, so tests can count them.
  std::string log;
};

// Decodes, reads and logs one text. The capture covers logSettings alone, so a test sees the lines
// that belong to the settings and nothing from the decoding.
ReadText readSettingsOf(const std::string& json) {
  RawSettings raw;
  (void)decodeServerConfig(json, &raw);
  ReadText r{readSettings(raw), ""};
  testing::LogCapture log;
  logSettings(r.read);
  // Without the lines' date-and-time prefixes, so that two readings made
  // either side of a second compare alike.
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )", std::regex::multiline);
  // The pattern is compiled as multiline, so its ^ matches at the start of each line and every
  // prefix goes, not just the first.
  r.log = std::regex_replace(log.text(), prefix, "");
  return r;
}

TEST(ConfigSettings, AdminKeysAgainstTheSettingsTheyYield) {
  struct Case {
    const char* text;
    const char* adminPort;
    const char* adminIP;
  };
  // None of these rows may log anything, not even the last, whose syntax error leaves every
  // setting at its default.
  const Case cases[] = {
      {R"({"serverPort":"8080"})", "", "127.0.0.1"},
      {R"({"adminPort":"9100"})", "9100", "127.0.0.1"},
      {R"({"adminPort":"9100","adminIP":"0.0.0.0"})", "9100", "0.0.0.0"},
      {R"({"adminPort":"9100","adminIP":"::1"})", "9100", "::1"},
      // An empty address means the default, not every interface.
      {R"({"adminPort":"9100","adminIP":""})", "9100", "127.0.0.1"},
      // A number is read as its digits would be.
      {R"({"adminPort":9100,"adminIP":null})", "9100", "127.0.0.1"},
      {R"({"adminPort":"9100",})", "", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ReadText r = readSettingsOf(c.text);
    EXPECT_EQ(r.read.settings.adminPort, c.adminPort);
    EXPECT_EQ(r.read.settings.adminIP, c.adminIP);
    EXPECT_EQ(r.log, "");
  }
}

// Each setting's text against what start-up makes of it and what it logs.
TEST(ConfigSettings, CacheBudgetAndIdentifierSourceFromTheirText) {
  struct Case {
    const char* json;
    std::size_t wantBytes;
    IdSourceKind wantIds;
    const char* wantLog;  // "" when nothing may be logged
  };
  constexpr std::size_t kMiB = 1 << 20;
  // The amount must be plain digits: a sign, a blank or a unit is refused, and 16.0 is refused
  // although it is whole. Leading zeros are fine and do not mean octal, so 0100 is 100 MiB.
  // 9999999 is still taken and 10000000 is not. The source name must match in letter case.
  const Case cases[] = {
      {R"({"imageCacheMiB":""})", 64 * kMiB, IdSourceKind::kUuidgen, ""},
      {R"({"imageCacheMiB":"0","uuidSource":"uuidgen"})", 0, IdSourceKind::kUuidgen, ""},
      {R"({"imageCacheMiB":"1","uuidSource":"internal"})", kMiB, IdSourceKind::kInternal, ""},
      {R"({"imageCacheMiB":"0100","uuidSource":"internal"})", 100 * kMiB, IdSourceKind::kInternal,
       ""},
      {R"({"imageCacheMiB":"9999999"})", 9999999 * kMiB, IdSourceKind::kUuidgen, ""},
      {R"({"imageCacheMiB":"64MiB"})", 64 * kMiB, IdSourceKind::kUuidgen,
       "imageCacheMiB \"64MiB\" is not a whole number of MiB: using 64\n"},
      {R"({"imageCacheMiB":"-1"})", 64 * kMiB, IdSourceKind::kUuidgen, "imageCacheMiB \"-1\""},
      {R"({"imageCacheMiB":"+1"})", 64 * kMiB, IdSourceKind::kUuidgen, "imageCacheMiB \"+1\""},
      {R"({"imageCacheMiB":" 8"})", 64 * kMiB, IdSourceKind::kUuidgen, "imageCacheMiB \" 8\""},
      {R"({"imageCacheMiB":"10000000"})", 64 * kMiB, IdSourceKind::kUuidgen,
       "imageCacheMiB \"10000000\""},
      {R"({"imageCacheMiB":16,"uuidSource":null})", 16 * kMiB, IdSourceKind::kUuidgen, ""},
      {R"({"imageCacheMiB":16.0})", 64 * kMiB, IdSourceKind::kUuidgen,
       "\"imageCacheMiB\" is the number 16.0, which is not read as text; the default (64) holds\n"},
      {R"({"uuidSource":true})", 64 * kMiB, IdSourceKind::kUuidgen, "uuidSource \"true\""},
      {R"({"uuidSource":"Internal"})", 64 * kMiB, IdSourceKind::kUuidgen,
       "uuidSource \"Internal\" is neither \"uuidgen\" nor \"internal\": using uuidgen\n"},
      {R"({"uuidSource":"getrandom"})", 64 * kMiB, IdSourceKind::kUuidgen,
       "uuidSource \"getrandom\""},
  };
  auto check = [](const Case& c) {
    ReadText r = readSettingsOf(c.json);
    EXPECT_EQ(r.read.settings.imageCacheBytes, c.wantBytes);
    EXPECT_EQ(r.read.settings.uuidSource, c.wantIds);
    if (*c.wantLog == '\0') {
      EXPECT_EQ(r.log, "");
    } else {
      // Several rows give only the start of their line, so the text is searched for and not
      // compared whole.
      EXPECT_NE(r.log.find(c.wantLog), std::string::npos) << r.log;
      // One newline means one line; a bad value must not be told twice.
      EXPECT_EQ(std::count(r.log.begin(), r.log.end(), '\n'), 1) << "one line: " << r.log;
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    check(c);
  }
}

// Every row of the table, against one text it cannot read: one log line
// naming the key and the default kept. A setting added without a row here
// fails the coverage check, so none goes untested for a bad value.
TEST(ConfigSettings, EverySettingTellsAnUnreadableTextInOneLineAndKeepsItsDefault) {
  // nullptr: a setting that takes any text (a path, a secret, an address).
  const std::map<std::string, const char*> badText = {
      {"adminPort", nullptr},         {"adminIP", nullptr},
      {"imageCacheMiB", "lots"},      {"uuidSource", "random"},
      {"answerOnce", "yes"},          {"captchaLifetime", "ten minutes"},
      {"siteSecret", nullptr},        {"perturbPictures", "very"},
      {"balancedDraw", "1"},          {"picturesPerCaptcha", "5"},
      {"pictureExposure", "10/30s"},  {"minAnswerTime", "1 second"},
      {"datasetReload", "often"},     {"proofOfWork", "33"},
      {"proofOfWorkKey", "short"},    {"proofOfWorkRaise", "0"},
      {"proofOfWorkVolume", "60"},    {"proofOfWorkVolumeCap", "17"},
      {"pictureMaxSide", "15"},       {"perturbedMaxSide", "15"},
      {"decodedCacheMiB", "-1"},      {"maxConnectionsPerIP", "many"},
      {"spareConnections", "some"},   {"widget", "on"},
      {"audioChallenge", "TRUE"},     {"audioHardening", "off"},
      {"unreadReplyMiB", "256MiB"},   {"trustedProxies", "10.0.0.0/33"},
      {"captchasPerMinute", "0"},     {"answersPerMinute", "1000001"},
      {"verifiesPerMinute", "-5"},    {"networkLimitFactor", "0"},
      {"accessLog", nullptr},         {"bindServerIP", "yes"},
      {"questions", "leopard,,cat"},  {"catalogueAudit", nullptr},
      {"pidFile", nullptr},           {"siteKeys", "yes"},
      {"proofOfWorkVolumeStep", "9"}, {"proofOfWorkSurge", "1/600"},
  };
  auto check = [](const SettingRow& row, const char* text) {
    // The text goes between the quotes as it is, so the entries above must not contain characters
    // that JSON would need escaped.
    const std::string json = "{\"" + row.key + "\":\"" + text + "\"}";
    ReadText r = readSettingsOf(json);
    // Reports stand in the table's order, so a row's position gives its report. The position is
    // computed from the row's address, which works only for a reference into the table and not for
    // a copy of the row.
    const SettingReport& report = r.read.reports[&row - settingRows().data()];
    EXPECT_EQ(report.state, SettingState::kUnreadable);
    EXPECT_NE(r.log.find(row.key), std::string::npos) << r.log;
    EXPECT_NE(r.log.find(text), std::string::npos) << "the line shows the text: " << r.log;
    EXPECT_EQ(std::count(r.log.begin(), r.log.end(), '\n'), 1) << "one line: " << r.log;
  };
  for (const SettingRow& row : settingRows()) {
    SCOPED_TRACE(row.key);
    auto it = badText.find(row.key);
    // A setting missing from the map ends the test here, before the iterator is used.
    ASSERT_NE(it, badText.end()) << "no unreadable text tried for this setting";
    if (it->second == nullptr) {
      Settings s;
      // No text can be unreadable for these settings, so the row's reader is called directly and
      // must accept whatever it gets.
      EXPECT_TRUE(row.read("any text at all", s)) << "takes any text";
      continue;
    }
    check(row, it->second);
  }
  // The loop has found every row in the map, so equal sizes prove that the map holds no key the
  // table lacks.
  EXPECT_EQ(badText.size(), settingRows().size()) << "a key here that the table has not";
}

// Every row of the table, written as a JSON number and as true: read as
// the same text would be (taken where that text is readable, else one
// line), never passed over in silence; and written as a number with a
// fraction or an exponent, an array or an object: one line naming the key,
// the default kept. A setting added without a row here fails the coverage
// check.
TEST(ConfigSettings, EverySettingReadsANumberOrABooleanAsItsTextAndTellsOtherValues) {
  // A number the row reads, or nullptr when its readable texts are no
  // numbers; and whether it reads "true".
  struct Literals {
    const char* number;
    // False asks for less, not for a refusal: the check that the value was taken is then left out.
    // That is why adminIP, which takes any text, can stand here with false.
    bool readsTrue;
  };
  // Some numbers are chosen for a reason: siteSecret's 20 digits must survive as text,
  // proofOfWorkKey's 16 digits just reach the shortest key allowed, and questions reads both 18
  // and true as names of categories.
  const std::map<std::string, Literals> literals = {
      {"adminPort", {"9100", false}},
      {"adminIP", {nullptr, false}},
      {"imageCacheMiB", {"8", false}},
      {"uuidSource", {nullptr, false}},
      {"answerOnce", {nullptr, true}},
      {"captchaLifetime", {nullptr, false}},
      {"siteSecret", {"12345678901234567890", false}},
      {"siteKeys", {nullptr, true}},
      {"perturbPictures", {nullptr, true}},
      {"questions", {"18", true}},
      {"balancedDraw", {nullptr, true}},
      {"picturesPerCaptcha", {"9", false}},
      {"pictureExposure", {"100", false}},
      {"minAnswerTime", {nullptr, false}},
      {"datasetReload", {nullptr, false}},
      {"proofOfWork", {"18", false}},
      {"proofOfWorkKey", {"1234567890123456", false}},
      {"proofOfWorkRaise", {"4", false}},
      {"proofOfWorkVolume", {nullptr, false}},
      {"proofOfWorkVolumeCap", {"12", false}},
      {"proofOfWorkVolumeStep", {"4", false}},
      {"proofOfWorkSurge", {nullptr, false}},
      {"pictureMaxSide", {"320", false}},
      {"perturbedMaxSide", {"400", false}},
      {"decodedCacheMiB", {"8", false}},
      {"maxConnectionsPerIP", {"12", false}},
      {"spareConnections", {"8", false}},
      {"widget", {nullptr, true}},
      {"audioChallenge", {nullptr, true}},
      {"audioHardening", {nullptr, true}},
      {"unreadReplyMiB", {"32", false}},
      {"trustedProxies", {nullptr, false}},
      {"captchasPerMinute", {"60", false}},
      {"answersPerMinute", {"60", false}},
      {"verifiesPerMinute", {"600", false}},
      {"networkLimitFactor", {"8", false}},
      {"accessLog", {nullptr, false}},
      {"pidFile", {nullptr, false}},
      {"bindServerIP", {nullptr, true}},
      {"catalogueAudit", {nullptr, false}},
  };
  // As in the test before, the row must be a reference into the table, because its position there
  // selects the report.
  const auto stateOf = [](const SettingRow& row, const ReadText& r) {
    return r.read.reports[&row - settingRows().data()].state;
  };
  // The literal `json` against the string `text`: the same state, the same
  // line, the same captcha settings; and taken when `taken`.
  const auto expectAsText = [&](const SettingRow& row, const std::string& json,
                                const std::string& text, bool taken) {
    SCOPED_TRACE(json);
    // Here the value stands bare in the JSON, and on the next line the same characters stand in
    // quotes. Whatever the setting makes of the quoted form is the measure for the bare one.
    ReadText literal = readSettingsOf("{\"" + row.key + "\":" + json + "}");
    ReadText quoted = readSettingsOf("{\"" + row.key + "\":\"" + text + "\"}");
    EXPECT_EQ(stateOf(row, literal), stateOf(row, quoted));
    // kDefault would mean that the key was given and nothing was said about it. Both readings
    // could agree on that, so it is excluded separately.
    EXPECT_NE(stateOf(row, literal), SettingState::kDefault) << "passed over in silence";
    if (taken) {
      EXPECT_EQ(stateOf(row, literal), SettingState::kTaken) << literal.log;
    }
    // Comparable only because readSettingsOf removes the time stamps.
    EXPECT_EQ(literal.log, quoted.log);
  };
  for (const SettingRow& row : settingRows()) {
    SCOPED_TRACE(row.key);
    auto it = literals.find(row.key);
    ASSERT_NE(it, literals.end()) << "no literal tried for this setting";
    const Literals& l = it->second;
    // A setting with no readable number is still tried with 18: the bare and the quoted form must
    // then agree, without a demand that either is taken.
    expectAsText(row, l.number ? l.number : "18", l.number ? l.number : "18", l.number != nullptr);
    expectAsText(row, "true", "true", l.readsTrue);
    expectAsText(row, "false", "false", l.readsTrue);
    // These must be refused even by settings that take any text. 18e0 equals 18, but it is the way
    // the number is written that counts.
    for (const char* other : {"1.5", "18e0", "[\"18\"]", "{\"a\":\"true\"}"}) {
      SCOPED_TRACE(other);
      ReadText r = readSettingsOf("{\"" + row.key + "\":" + other + "}");
      EXPECT_EQ(stateOf(row, r), SettingState::kUnreadable);
      EXPECT_NE(r.log.find("\"" + row.key + "\" is "), std::string::npos) << r.log;
      // The line must quote the row's own fallback, so a default changed in the table has to show
      // up in the message too.
      EXPECT_NE(r.log.find("the default (" + row.fallback + ") holds"), std::string::npos) << r.log;
      EXPECT_EQ(std::count(r.log.begin(), r.log.end(), '\n'), 1) << "one line: " << r.log;
    }
  }
  EXPECT_EQ(literals.size(), settingRows().size()) << "a key here that the table has not";
}

TEST(ConfigSettings, ConnectionsPerAddressFromTheirText) {
  struct Case {
    const char* json;
    std::size_t want;
    bool logged;
  };
  // 0 is a value of its own and must not turn into the default of 256. The 20 nines exceed what 64
  // bits can hold and must be refused, not wrapped round to some smaller number. A bare -1 is
  // treated like the quoted one.
  const Case cases[] = {
      {R"({"serverPort":"8080"})", 256, false},
      {R"({"maxConnectionsPerIP":"256"})", 256, false},
      {R"({"maxConnectionsPerIP":"0"})", 0, false},
      {R"({"MaxConnectionsPerIp":"12"})", 12, false},
      // An empty value is the same as none, as for every setting.
      {R"({"maxConnectionsPerIP":""})", 256, false},
      {R"({"maxConnectionsPerIP":12})", 12, false},
      {R"({"maxConnectionsPerIP":-1})", 256, true},
      {R"({"maxConnectionsPerIP":"-1"})", 256, true},
      {R"({"maxConnectionsPerIP":"12 "})", 256, true},
      {R"({"maxConnectionsPerIP":"99999999999999999999"})", 256, true},
      {"", 256, false},
  };
  auto check = [](const Case& c) {
    ReadText r = readSettingsOf(c.json);
    EXPECT_EQ(r.read.settings.maxConnectionsPerIP, c.want);
    // The key followed by a blank and a quote is how the refusal line begins, so a mere mention of
    // the key elsewhere does not count.
    EXPECT_EQ(r.log.find("maxConnectionsPerIP \"") != std::string::npos, c.logged) << r.log;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    check(c);
  }
}

TEST(ConfigSettings, SpareConnectionsFromTheirText) {
  struct Case {
    const char* json;
    std::size_t want;
    bool logged;
  };
  // A refused value leaves 0, the same as the default and as an explicit "0". Only the logged flag
  // tells these cases apart.
  const Case cases[] = {
      {R"({"serverPort":"8080"})", 0, false},    {R"({"spareConnections":"64"})", 64, false},
      {R"({"spareConnections":"0"})", 0, false}, {R"({"spareConnections":"-4"})", 0, true},
      {R"({"spareConnections":"4%"})", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    ReadText r = readSettingsOf(c.json);
    EXPECT_EQ(r.read.settings.spareConnections, c.want);
    EXPECT_EQ(r.log.find("spareConnections \"") != std::string::npos, c.logged) << r.log;
  }
}

TEST(ConfigSettings, ReloadIntervalFromItsText) {
  struct Case {
    const char* json;
    // Seconds, or nothing when no interval is set; there is no number that stands for "off".
    std::optional<std::int64_t> want;
    bool logged;
  };
  // Units add up: 1h30m is 3600 + 1800 = 5400 seconds. An interval of zero is refused, and so is
  // one with its unit spelled out.
  const Case cases[] = {
      {R"({"serverPort":"8080"})", std::nullopt, false},
      {R"({"datasetReload":"5m"})", 300, false},
      {R"({"datasetReload":"1h30m"})", 5400, false},
      {R"({"datasetReload":""})", std::nullopt, false},
      {R"({"datasetReload":"5 minutes"})", std::nullopt, true},
      {R"({"datasetReload":"0s"})", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    ReadText r = readSettingsOf(c.json);
    EXPECT_EQ(r.read.settings.datasetReload, c.want);
    // This setting's line puts the key in quotes, followed by "is", unlike the connection settings
    // above, so the searched text differs.
    EXPECT_EQ(r.log.find("\"datasetReload\" is \"") != std::string::npos, c.logged) << r.log;
  }
}

TEST(ConfigSettings, UnreadReplyBudgetFromItsText) {
  constexpr std::size_t kMiB = 1 << 20;
  struct Case {
    const char* json;
    std::size_t want;
    bool logged;
  };
  // The text counts MiB and the setting holds bytes: "32" becomes 32 x 1048576 = 33554432. "0" is
  // accepted and stays apart from an empty text, which gives the default of 256 MiB.
  const Case cases[] = {
      {R"({"serverPort":"8080"})", 256 * kMiB, false},
      {R"({"unreadReplyMiB":"32"})", 32 * kMiB, false},
      {R"({"unreadReplyMiB":"0"})", 0, false},
      {R"({"unreadReplyMiB":""})", 256 * kMiB, false},
      {R"({"unreadReplyMiB":"1GiB"})", 256 * kMiB, true},
      {R"({"unreadReplyMiB":"-1"})", 256 * kMiB, true},
  };
  auto check = [](const Case& c) {
    ReadText r = readSettingsOf(c.json);
    EXPECT_EQ(r.read.settings.unreadReplyBytes, c.want);
    EXPECT_EQ(r.log.find("unreadReplyMiB \"") != std::string::npos, c.logged) << r.log;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    check(c);
  }
}

TEST(ConfigSettings, ClientLimitsAndTrustedProxiesFromTheirText) {
  struct Case {
    const char* json;
    std::size_t captchas, answers, verifies;
    const char* proxies;
    // A row with "" demands silence, not just the absence of one particular line.
    const char* logged;  // the start of the line logged, or ""
  };
  // A rate runs from 1 to 1000000. Zero cannot be written out, although 0 is what the setting
  // holds when nothing is given, so "0" logs a line and leaves the same value as no key at all. A
  // proxy list is kept as its text, and a list with one bad range leaves it empty.
  const Case cases[] = {
      {R"({"serverPort":"8080"})", 0, 0, 0, "", ""},
      {R"({"captchasPerMinute":"30","answersPerMinute":"1"})", 30, 1, 0, "", ""},
      {R"({"captchasPerMinute":"1000000"})", 1000000, 0, 0, "", ""},
      {R"({"captchasPerMinute":"0"})", 0, 0, 0, "", "captchasPerMinute \"0\""},
      {R"({"answersPerMinute":"1000001"})", 0, 0, 0, "", "answersPerMinute \"1000001\""},
      {R"({"answersPerMinute":"ten"})", 0, 0, 0, "", "answersPerMinute \"ten\""},
      {R"({"verifiesPerMinute":"600"})", 0, 0, 600, "", ""},
      {R"({"verifiesPerMinute":"0"})", 0, 0, 0, "", "verifiesPerMinute \"0\""},
      {R"({"trustedProxies":"127.0.0.1, 10.0.0.0/8"})", 0, 0, 0, "127.0.0.1, 10.0.0.0/8", ""},
      {R"({"trustedProxies":"proxy.example"})", 0, 0, 0, "", "trustedProxies \"proxy.example\""},
      {R"({"trustedProxies":"10.0.0.0/40"})", 0, 0, 0, "", "trustedProxies \"10.0.0.0/40\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    ReadText r = readSettingsOf(c.json);
    // All three rates are compared in every row, so a key that was stored in the wrong one would
    // show.
    EXPECT_EQ(r.read.settings.captchasPerMinute, c.captchas);
    EXPECT_EQ(r.read.settings.answersPerMinute, c.answers);
    EXPECT_EQ(r.read.settings.verifiesPerMinute, c.verifies);
    EXPECT_EQ(r.read.settings.trustedProxies, c.proxies);
    if (*c.logged == 0) {
      EXPECT_EQ(r.log, "");
    } else {
      EXPECT_NE(r.log.find(c.logged), std::string::npos) << r.log;
    }
  }
}

TEST(ConfigSettings, QuestionsFromTheirText) {
  struct Case {
    const char* text;
    std::vector<std::string> want;  // leopard alone when the text is unreadable
    bool readable;
  };
  std::string sixtyFive;
  // Builds c0,c1,...,c64. All 65 names are different and well formed, so their number is the only
  // reason left to refuse the list.
  for (int i = 0; i < 65; ++i) sixtyFive += (i ? ",c" : "c") + std::to_string(i);
  // Blanks round a name are dropped. A repeated name, an empty entry, a leading dot or a slash
  // refuses the whole list, not just the entry. Since leopard alone is also what the first row
  // asks for, the readable flag has to tell a taken list from the default.
  const Case cases[] = {
      {"leopard", {"leopard"}, true},
      {"leopard,tiger, cat ", {"leopard", "tiger", "cat"}, true},
      {"leopard,leopard", {"leopard"}, false},
      {"leopard,", {"leopard"}, false},
      {" ", {"leopard"}, false},
      {"../etc", {"leopard"}, false},
      {".hidden", {"leopard"}, false},
      {"cats/tabby", {"leopard"}, false},
      {sixtyFive.c_str(), {"leopard"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ReadText r = readSettingsOf(std::string(R"({"questions":")") + c.text + "\"}");
    EXPECT_EQ(r.read.settings.captcha.questions, c.want);
    // Readable means that no line was logged about the key; the two sides are compared so that
    // both kinds of row use one check.
    EXPECT_EQ(r.log.find("\"questions\" is") == std::string::npos, c.readable) << r.log;
  }
}

TEST(ConfigSettings, ProofOfWorkFromItsText) {
  struct Case {
    const char* json;
    // Members not named in a row keep the defaults of ProofOfWorkOptions, so a refused value is
    // expected simply by leaving its member out.
    ProofOfWorkOptions want;
    // An empty text is found in any string, so "" checks nothing about the log.
    const char* logged;  // a part of what is logged
  };
  // A volume is two numbers, for an address and for a network: 60/600 sets volumePerAddress to 60
  // and volumePerNetwork to 600. Neither may be zero or missing, and a third is refused. A bad
  // value costs only its own setting: with a cap of 17 the volume still holds and the cap stays at
  // 12. The surge has the same form, a factor up to 1000 and a rate.
  const Case cases[] = {
      {R"({"serverPort":"8080"})", {}, ""},
      {R"({"proofOfWork":"18"})", {.bits = 18}, "captcha settings: proofOfWork=18"},
      {R"({"proofOfWork":"18","proofOfWorkKey":"0123456789abcdef","proofOfWorkRaise":"4"})",
       {.bits = 18, .key = "0123456789abcdef", .raiseBits = 4},
       "proofOfWork=18 proofOfWorkKey=(set) proofOfWorkRaise=4"},
      {R"({"proofOfWork":"0"})", {}, "proofOfWork \"0\" is not a number of bits from 1 to 32"},
      {R"({"proofOfWork":"33"})", {}, "proofOfWork \"33\""},
      {R"({"proofOfWork":"8","proofOfWorkKey":"short key"})",
       {.bits = 8},
       "proofOfWorkKey (set) is shorter than 16 characters"},
      {R"({"proofOfWork":"8","proofOfWorkRaise":"17"})", {.bits = 8}, "proofOfWorkRaise \"17\""},
      {R"({"proofOfWork":"18","proofOfWorkVolume":"60/600"})",
       {.bits = 18, .volumePerAddress = 60, .volumePerNetwork = 600},
       "proofOfWork=18 proofOfWorkVolume=60/600 proofOfWorkVolumeCap=12"},
      {R"({"proofOfWork":"18","proofOfWorkVolume":"6/60","proofOfWorkVolumeCap":"16"})",
       {.bits = 18, .volumePerAddress = 6, .volumePerNetwork = 60, .volumeCap = 16},
       "proofOfWorkVolume=6/60 proofOfWorkVolumeCap=16"},
      {R"({"proofOfWork":"18","proofOfWorkVolume":"60"})",
       {.bits = 18},
       "proofOfWorkVolume \"60\" is not two whole numbers"},
      {R"({"proofOfWork":"18","proofOfWorkVolume":"60/0"})", {.bits = 18}, "\"60/0\""},
      {R"({"proofOfWork":"18","proofOfWorkVolume":"/600"})", {.bits = 18}, "\"/600\""},
      {R"({"proofOfWork":"18","proofOfWorkVolume":"60/600/6"})", {.bits = 18}, "\"60/600/6\""},
      {R"({"proofOfWork":"18","proofOfWorkVolume":"60/600","proofOfWorkVolumeCap":"17"})",
       {.bits = 18, .volumePerAddress = 60, .volumePerNetwork = 600},
       "proofOfWorkVolumeCap \"17\" is not a number of bits from 1 to 16: using 12"},
      {R"({"proofOfWork":"18","proofOfWorkVolume":"15/150","proofOfWorkVolumeStep":"4"})",
       {.bits = 18, .volumePerAddress = 15, .volumePerNetwork = 150, .volumeStep = 4},
       "proofOfWorkVolume=15/150 proofOfWorkVolumeCap=12 proofOfWorkVolumeStep=4"},
      {R"({"proofOfWork":"18","proofOfWorkVolume":"15/150","proofOfWorkVolumeStep":"9"})",
       {.bits = 18, .volumePerAddress = 15, .volumePerNetwork = 150},
       "proofOfWorkVolumeStep \"9\" is not a number of bits from 1 to 8: using 1"},
      {R"({"proofOfWork":"18","proofOfWorkVolume":"15/150","proofOfWorkVolumeStep":"0"})",
       {.bits = 18, .volumePerAddress = 15, .volumePerNetwork = 150},
       "proofOfWorkVolumeStep \"0\""},
      {R"({"proofOfWork":"18","proofOfWorkSurge":"8/600"})",
       {.bits = 18, .surgeFactor = 8, .surgeFloor = 600},
       "proofOfWork=18 proofOfWorkSurge=8/600"},
      {R"({"proofOfWork":"18","proofOfWorkSurge":"1001/600"})",
       {.bits = 18},
       "proofOfWorkSurge \"1001/600\" is not a factor from 2 to 1000 and a rate an hour"},
      {R"({"proofOfWork":"18","proofOfWorkSurge":"8"})", {.bits = 18}, "\"8\""},
      {R"({"proofOfWork":"18","proofOfWorkSurge":"8/0"})", {.bits = 18}, "\"8/0\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    ReadText r = readSettingsOf(c.json);
    const ProofOfWorkOptions& got = r.read.settings.captcha.work;
    EXPECT_EQ(got.bits, c.want.bits);
    EXPECT_EQ(got.key, c.want.key);
    EXPECT_EQ(got.raiseBits, c.want.raiseBits);
    EXPECT_EQ(got.volumePerAddress, c.want.volumePerAddress);
    EXPECT_EQ(got.volumePerNetwork, c.want.volumePerNetwork);
    EXPECT_EQ(got.volumeCap, c.want.volumeCap);
    EXPECT_EQ(got.volumeStep, c.want.volumeStep);
    EXPECT_EQ(got.surgeFactor, c.want.surgeFactor);
    EXPECT_EQ(got.surgeFloor, c.want.surgeFloor);
    EXPECT_NE(r.log.find(c.logged), std::string::npos) << r.log;
    // Covers the refused key: its line has to say that it is too short without showing it. The
    // next check does the same for the accepted key.
    EXPECT_EQ(r.log.find("short key"), std::string::npos) << "the key is never logged";
    EXPECT_EQ(r.log.find("0123456789abcdef"), std::string::npos) << "the key is never logged";
  }
}

// Each row's state is what a configuration check shows of it.
TEST(ConfigSettings, EveryRowReportsWhetherItsValueWasTakenOrUnreadable) {
  // One text brings out all three states: values that are taken, an unknown source name and an
  // array where a word belongs, and every key that is not mentioned.
  ReadText r = readSettingsOf(
      R"({"imageCacheMiB":"8","uuidSource":"nope","answerOnce":true,"siteSecret":"s3cret",)"
      R"("widget":[true]})");
  for (const SettingReport& report : r.read.reports) {
    SCOPED_TRACE(report.row->key);
    // A row not named below must report its default, so a newly added setting needs no change
    // here.
    SettingState want = SettingState::kDefault;
    if (report.row->key == "imageCacheMiB" || report.row->key == "siteSecret" ||
        report.row->key == "answerOnce") {
      want = SettingState::kTaken;
    } else if (report.row->key == "uuidSource" || report.row->key == "widget") {
      want = SettingState::kUnreadable;
    }
    EXPECT_EQ(report.state, want);
  }
  // The loop would pass with reports missing or with none at all; this makes sure that each row
  // has one.
  EXPECT_EQ(r.read.reports.size(), settingRows().size());
  EXPECT_EQ(r.log.find("s3cret"), std::string::npos) << "the secret is never logged";
}

// The keys of the README's serverConfig.json table, in its order.
std::vector<std::string> readmeServerKeys() {
  std::string readme;
  // The path is fixed when the test is built, so the test does not depend on the folder it is run
  // from. readWholeFile gives an error that is false on success.
  EXPECT_FALSE(readWholeFile(std::string(TESSALY_SOURCE_DIR) + "/README.md", readme));
  std::vector<std::string> keys;
  std::size_t at = readme.find("`serverConfig.json`:");
  // A failed expectation does not leave the function. If the heading is missing, the searches
  // below find nothing, the loop does not run and an empty list is returned.
  EXPECT_NE(at, std::string::npos);
  // The table is the run of lines starting with "|" after that heading.
  at = readme.find("\n|", at);
  // at is the newline before a row, so the character after it decides whether the table goes on.
  while (at != std::string::npos && at + 1 < readme.size() && readme[at + 1] == '|') {
    std::size_t end = readme.find('\n', at + 1);
    std::string_view row(readme.data() + at + 1, end - at - 1);
    // The heading and the line of dashes do not start with a backquoted name and are passed over.
    if (row.starts_with("| `")) {
      // The opening mark takes 3 characters, so for "| `pidFile` |" the closing backquote is at 10
      // and the key is the 7 characters from 3.
      std::size_t close = row.find('`', 3);
      keys.emplace_back(row.substr(3, close - 3));
    }
    // Stops on the newline that ends this row, which is the one before the next.
    at = end;
  }
  return keys;
}

TEST(ConfigSettings, TheReadmeTableListsExactlyTheKeysTheServiceReads) {
  // These three belong to the record and have no row in the settings table, so they are put in
  // front by hand. The README has to list them first as well.
  std::vector<std::string> want{"serverIP", "serverPort", "imgsFolder"};
  for (const SettingRow& row : settingRows()) want.push_back(row.key);
  EXPECT_EQ(readmeServerKeys(), want) << "README.md's serverConfig.json table and the settings "
                                         "table must name the same keys, in the same order";
}

TEST(ConfigDecode, DatabaseFileContentsAgainstTheFieldsTheyYield) {
  struct Case {
    const char* text;
    MongoConfig want;
  };
  // The rules are those of the server file: letter case of keys is ignored, a value that is no
  // string leaves its field empty, and text that is not one complete JSON value stores nothing.
  // The last row has two objects in succession, and even the first is not used.
  const Case cases[] = {
      {R"({"ip":"localhost","database":"captchas"})", {"localhost", "captchas"}},
      {R"({"IP":"h:1","Database":"d"})", {"h:1", "d"}},
      {R"({"ip":"h","database":5})", {"h", ""}},
      {R"({"ip":"h",})", {}},
      {R"({"ip":"h"}{"database":"d"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    MongoConfig got = decodeMongoConfig(c.text);
    EXPECT_EQ(got.Ip, c.want.Ip);
    EXPECT_EQ(got.Database, c.want.Database);
  }
}

TEST(ConfigRead, AFileThatCannotBeReadPrintsItsLabelledErrorAndStoresNothing) {
  testing::TempDir dir;
  dir.mkdir("a-folder");
  struct Case {
    std::string path;
    bool server;
    std::string want;
  };
  // The two failures come at different steps: a missing file cannot be opened, while a folder can
  // be opened for reading and fails at the first read. The expected lines name the step.
  const Case cases[] = {
      {dir.file("missing.json"), false,
       "error: open " + dir.file("missing.json") + ": no such file or directory\n"},
      // The server file's label ends in a blank, so two blanks follow the colon.
      {dir.file("missing.json"), true,
       "error:  open " + dir.file("missing.json") + ": no such file or directory\n"},
      {dir.file("a-folder"), true, "error:  read " + dir.file("a-folder") + ": is a directory\n"},
  };
  dir.write("old-mongo.json", R"({"ip":"old","database":"old"})");
  dir.write("old-server.json", R"({"serverIP":"old","serverPort":"old","imgsFolder":"old"})");
  auto check = [&](const Case& c) {
    // The records start from earlier values, which a failed read must clear.
    MongoConfig mongoConfig = readMongodbConfig(dir.file("old-mongo.json"));
    ServerConfig serverConfig = readServerConfig(dir.file("old-server.json"));
    // Makes sure that the old values were really there; otherwise an empty field after the failed
    // read would prove nothing.
    ASSERT_EQ(mongoConfig.Ip, "old");
    ASSERT_EQ(serverConfig.ServerPort, "old");
    // Starts after the two good reads, so the output compared below comes from the failing one
    // alone.
    testing::FdCapture out;
    if (c.server) {
      serverConfig = readServerConfig(c.path);
      EXPECT_EQ(serverConfig.ServerPort, "");
      EXPECT_EQ(serverConfig.ImgsFolder, "");
    } else {
      mongoConfig = readMongodbConfig(c.path);
      EXPECT_EQ(mongoConfig.Ip, "");
    }
    // The whole output is compared, so a second line or a different number of blanks fails the
    // row.
    EXPECT_EQ(out.text(), c.want);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    check(c);
  }
}

TEST(ConfigRead, AGoodFileFillsTheRecordWithoutOutput) {
  testing::TempDir dir;
  // serverIP is left out on purpose: a missing key must not be reported either.
  dir.write("serverConfig.json", R"({"serverPort":"9000","imgsFolder":"pics"})");
  testing::FdCapture out;
  const ServerConfig serverConfig = readServerConfig(dir.file("serverConfig.json"));
  EXPECT_EQ(serverConfig.ServerPort, "9000");
  EXPECT_EQ(serverConfig.ImgsFolder, "pics");
  EXPECT_EQ(out.text(), "");
}

}  // namespace
}  // namespace tessaly
