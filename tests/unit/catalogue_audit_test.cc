// The catalogue audit's file as the service reads it, and its estimate in the scrape.
#include "captcha/catalogue_audit.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/prometheus_metrics.h"
#include "support/capture.h"
#include "support/temp_dir.h"

namespace tessaly {
namespace {

// An audit as the catalogue tool writes it, with a picture list the service skips.
std::string auditText(const std::string& zeroShot, const std::string& learning,
                      const std::string& auditedAt = "1767520800") {
  // The rates and the time are spliced in as raw JSON text, not as numbers, so a case can pass
  // what no double could carry: "\"0.1\"" becomes a JSON string, "1e0" keeps its exponent and
  // "17.5" its fraction.
  return R"({"format":"tessaly catalogue audit 1","picturesPerCaptcha":9,"balancedDraw":true,)"
         R"("zeroShotPassRate":)" +
         zeroShot + R"(,"learningPassRate":)" + learning + R"(,"auditedAt":)" + auditedAt +
         R"(,"pictures":[{"path":"leopard/a.jpg","zeroShot":{"own":0.97}}]})";
}

// Each row is written to a file of its own and read back. The rows that fail break one thing at a
// time, so the part of the error's text they look for shows which check refused the file.
TEST(CatalogueAuditFile, ReadsTheTwoRatesAndTheTimeAndRefusesWhatIsNoAudit) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // a part of the error's text; nullptr: read
    CatalogueAuditFigures want;
  };
  // Rows that expect an error leave out `want`, which is then zeroed and not compared. The last
  // row's 60 characters end right after "picturesPerCaptcha":9, before the closing brace, so it
  // has to fail as JSON and not for a missing member.
  const Case cases[] = {
      {"an audit", auditText("0.0125", "0.5"), nullptr, {0.0125, 0.5, 1767520800}},
      {"the bounds and an exponent", auditText("0", "1e0"), nullptr, {0, 1, 1767520800}},
      {"a rate above one", auditText("1.5", "0.5"), "\"zeroShotPassRate\" is not a number from 0"},
      {"a negative rate", auditText("0.1", "-0.01"), "\"learningPassRate\" is not a number"},
      {"a rate as text", auditText("\"0.1\"", "0.5"), "\"zeroShotPassRate\" is not a number"},
      {"a missing rate",
       R"({"format":"tessaly catalogue audit 1","zeroShotPassRate":0.1,"auditedAt":1})",
       "\"learningPassRate\" is not a number"},
      {"a time with a fraction", auditText("0.1", "0.2", "17.5"), "\"auditedAt\" is not whole"},
      {"another tool's JSON", R"({"zeroShotPassRate":0.1,"learningPassRate":0.2,"auditedAt":1})",
       "no \"format\""},
      {"a file cut short", auditText("0.1", "0.2").substr(0, 60), "json: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    dir.write("audit.json", c.text);
    // A rate of 7 is outside 0 to 1, so it can't come from an accepted file: finding it afterwards
    // proves that a failed read wrote nothing, not even the rate it had read before the bad one.
    CatalogueAuditFigures got{7, 7, 7};
    Error err = readCatalogueAudit(dir.file("audit.json"), got);
    if (c.error == nullptr) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(got, c.want);
    } else {
      // Without an error there is no text to search, so this ends the whole test, later rows
      // included; the EXPECT checks let the next row run.
      ASSERT_TRUE(err);
      EXPECT_NE(err.text().find(c.error), std::string::npos) << err.text();
      EXPECT_NE(err.text().find(dir.file("audit.json")), std::string::npos) << err.text();
      EXPECT_EQ(got, (CatalogueAuditFigures{7, 7, 7})) << "left unchanged";
    }
  }
}

// `named` records whether the path came from the setting or is the default. The watch tests below
// show why it matters: a missing default file is passed over quietly, a missing named one is
// logged.
TEST(CatalogueAuditFile, TheSettingNamesAPathTurnsItOffOrLooksInTheImageFolder) {
  std::optional<AuditSource> fallback = auditSourceFor("", "images");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->path, "images/.tessaly-audit.json");
  EXPECT_FALSE(fallback->named);
  std::optional<AuditSource> named = auditSourceFor("audits/last.json", "images");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->path, "audits/last.json");
  EXPECT_TRUE(named->named);
  EXPECT_FALSE(auditSourceFor("off", "images"));
  EXPECT_FALSE(auditSourceFor("", "")) << "no image folder: not /.tessaly-audit.json";
  // A named path doesn't need the image folder, so an empty folder turns off only the default.
  std::optional<AuditSource> without = auditSourceFor("last.json", "");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->path, "last.json");
}

// The value of the sample `series` in a scrape, or "<absent>".
std::string sample(const std::string& scrape, const std::string& series) {
  std::istringstream lines(scrape);
  for (std::string line; std::getline(lines, line);) {
    // The space after the name keeps a series from matching a longer one that starts the same way.
    // The rest of the line is returned as text, so values are compared as the scrape prints them.
    if (line.starts_with(series + " ")) return line.substr(series.size() + 1);
  }
  return "<absent>";
}

// Each reading shows the audit then on disk, and a scrape never keeps an
// estimate whose file is gone or broken; each change is one log line.
TEST(CatalogueAuditWatch, EachReadingExportsTheAuditOnDiskAndNothingOnceItIsGone) {
  testing::TempDir dir;
  const std::string path = dir.file("images/.tessaly-audit.json");
  const std::string zeroShot = "tessaly_catalogue_audit_pass_rate{bot=\"zero_shot\"}";
  const std::string learning = "tessaly_catalogue_audit_pass_rate{bot=\"learning\"}";
  const std::string when = "tessaly_catalogue_audit_timestamp_seconds";
  struct Step {
    const char* name;
    const char* text;  // nullptr: the file is removed
    const char* zeroShot;
    const char* learning;
    const char* logged;  // a part of the one line logged; "" for none
  };
  // The steps keep only c_str() pointers into these two strings, so both have to outlive the loop.
  const std::string first = auditText("0.0125", "0.5");
  const std::string second = auditText("0.002", "0.25", "1767524400");
  // The order matters, as each step starts from what the one before left behind. Removing the file
  // after a broken one logs nothing, since no estimate was being exported by then; removing it
  // after a good one does log. Percentages carry three digits: 0.0125 gives 1.25%, 0.002 gives
  // 0.200%.
  const Step steps[] = {
      {"no audit yet", nullptr, "<absent>", "<absent>", ""},
      {"an audit appears", first.c_str(), "0.0125", "0.5",
       "a zero-shot bot passes 1.25% of captchas, a learning bot 50.0% (audited 2026-01-04 10:00 "
       "UTC)"},
      {"read again unchanged", first.c_str(), "0.0125", "0.5", ""},
      {"a new audit", second.c_str(), "0.002", "0.25", "0.200% of captchas, a learning bot 25.0%"},
      {"a broken file", "{\"format\":", "<absent>", "<absent>", "no estimate is exported"},
      {"still broken", "{\"format\":", "<absent>", "<absent>", ""},
      {"the audit is gone", nullptr, "<absent>", "<absent>", ""},
      {"and back", first.c_str(), "0.0125", "0.5", "1.25%"},
      {"and gone", nullptr, "<absent>", "<absent>", "gone; no estimate is exported"},
  };
  PrometheusMetrics metrics("1");
  CatalogueAuditWatch watch(*auditSourceFor("", dir.file("images")), metrics);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.text != nullptr) {
      dir.write("images/.tessaly-audit.json", step.text);
    } else {
      ::unlink(path.c_str());
    }
    // A new capture for each step holds the lines of this one reading only, so the count below
    // can't include an earlier step's line.
    testing::LogCapture log;
    watch.read();
    const std::string scrape = metrics.scrape();
    EXPECT_EQ(sample(scrape, zeroShot), step.zeroShot);
    EXPECT_EQ(sample(scrape, learning), step.learning);
    // The timestamp has to come and go with the rates; only its presence is compared here, not its
    // value.
    EXPECT_EQ(sample(scrape, when) == "<absent>", std::string(step.zeroShot) == "<absent>");
    const std::string lines = log.text();
    if (*step.logged == '\0') {
      EXPECT_EQ(lines, "");
    } else {
      EXPECT_NE(lines.find(step.logged), std::string::npos) << lines;
      EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    }
  }
}

// An audit the operator named is missed out loud, once.
TEST(CatalogueAuditWatch, ANamedAuditThatIsMissingIsLoggedOnce) {
  testing::TempDir dir;
  PrometheusMetrics metrics("1");
  CatalogueAuditWatch watch(*auditSourceFor(dir.file("audit.json"), "images"), metrics);
  testing::LogCapture log;
  watch.read();
  // The second reading finds the file still missing and must add nothing: one newline is expected
  // for both calls together.
  watch.read();
  const std::string lines = log.text();
  EXPECT_NE(lines.find("no such file or directory; no estimate is exported"), std::string::npos)
      << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
}

// The reload thread and the hangup watcher read while scrapes go on: every
// scrape shows both rates of one audit or neither.
TEST(CatalogueAuditWatch, ConcurrentReadingsAndScrapesShowWholeAudits) {
  testing::TempDir dir;
  dir.write("audit.json", auditText("0.25", "0.5"));
  PrometheusMetrics metrics("1");
  CatalogueAuditWatch watch(*auditSourceFor(dir.file("audit.json"), "images"), metrics);
  testing::LogCapture log;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) watch.read();
    });
  }
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i) {
      // The starting file holds 0.25 and 0.5, so each write, from the first, switches to the other
      // pair. The pairs have no rate in common, so a scrape that mixed two audits would match none
      // of the allowed combinations.
      dir.write("audit.json", i % 2 == 0 ? auditText("0.125", "0.75") : auditText("0.25", "0.5"));
    }
    done = true;
  });
  int scrapes = 0;
  // At least ten scrapes are made even if the writer finishes first.
  while (!done || scrapes < 10) {
    // Both rates are taken from one scrape; two scrapes could rightly show different audits.
    const std::string scrape = metrics.scrape();
    const std::string zeroShot =
        sample(scrape, "tessaly_catalogue_audit_pass_rate{bot=\"zero_shot\"}");
    const std::string learning =
        sample(scrape, "tessaly_catalogue_audit_pass_rate{bot=\"learning\"}");
    // A file caught half-written reads as no audit; never one rate of each.
    EXPECT_TRUE((zeroShot == "0.25" && learning == "0.5") ||
                (zeroShot == "0.125" && learning == "0.75") ||
                (zeroShot == "<absent>" && learning == "<absent>"))
        << zeroShot << " " << learning;
    ++scrapes;
  }
  // The threads use this function's locals by reference, and destroying a std::thread that is
  // still joinable ends the program, so all are joined before the scope closes. An ASSERT in the
  // loop above would return past these joins.
  writer.join();
  for (std::thread& r : readers) r.join();
}

}  // namespace
}  // namespace tessaly
