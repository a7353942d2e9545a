// Reading the audit file: its few top-level numbers only, the per-picture lists are for people.
#include "captcha/catalogue_audit.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <tuple>
#include <utility>

#include "adapters/json_reader.h"
#include "base/file_io.h"
#include "base/log.h"

namespace tessaly {
namespace {

// A JSON number's literal as a double, or nothing for any other text.
std::optional<double> number(const std::string& literal) {
  double value = 0;
  const char* end = literal.data() + literal.size();
  auto [ptr, ec] = std::from_chars(literal.data(), end, value);
  if (literal.empty() || ec != std::errc() || ptr != end || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// A share as a percentage with three significant digits: 0.195%, 35.2%, 100%.
std::string percent(double share) {
  char text[32];
  const double p = share * 100;
  const int decimals = p >= 100 ? 0 : p >= 10 ? 1 : p >= 1 ? 2 : 3;
  std::snprintf(text, sizeof text, "%.*f%%", decimals, p);
  return text;
}

}  // namespace

Error readCatalogueAudit(const std::string& path, CatalogueAuditFigures& out) {
  const std::string what = "catalogue audit \"" + path + "\": ";
  std::string text;
  if (Error err = readRegularFile(path, kMaxAuditBytes, text)) return Error::Of(what + err.text());
  std::string format, zeroShot, learning, auditedAt;
  JsonKind zeroKind = JsonKind::kNone, learningKind = JsonKind::kNone, timeKind = JsonKind::kNone;
  const JsonField fields[] = {
      {.key = "format", .text = &format},
      {.key = "zeroShotPassRate", .text = &zeroShot, .kind = &zeroKind, .literals = true},
      {.key = "learningPassRate", .text = &learning, .kind = &learningKind, .literals = true},
      {.key = "auditedAt", .text = &auditedAt, .kind = &timeKind, .literals = true},
  };
  if (Error err = readJsonObject(text, fields, JsonTrailing::kOnlyWhitespace)) {
    return Error::Of(what + err.text());
  }
  if (format != kAuditFormat) {
    return Error::Of(what + "no \"format\": \"" + std::string(kAuditFormat) +
                     "\"; not an audit this service reads");
  }
  CatalogueAuditFigures figures;
  for (auto [key, literal, kind, share] :
       {std::tuple{"zeroShotPassRate", &zeroShot, zeroKind, &figures.zeroShotPassRate},
        std::tuple{"learningPassRate", &learning, learningKind, &figures.learningPassRate}}) {
    std::optional<double> value = kind == JsonKind::kNumber ? number(*literal) : std::nullopt;
    if (!value || *value < 0 || *value > 1) {
      return Error::Of(what + "\"" + key + "\" is not a number from 0 to 1");
    }
    *share = *value;
  }
  std::optional<double> when = timeKind == JsonKind::kNumber ? number(auditedAt) : std::nullopt;
  if (!when || *when < 0 || *when != std::floor(*when)) {
    return Error::Of(what + "\"auditedAt\" is not whole seconds since the epoch");
  }
  figures.auditedAtSeconds = *when;
  out = figures;
  return Error();
}

std::optional<AuditSource> auditSourceFor(std::string_view setting,
                                          const std::string& imageFolder) {
  if (setting == "off") return std::nullopt;
  if (setting.empty()) {
    // Without an image folder there is none to look in (and "/" is not it).
    if (imageFolder.empty()) return std::nullopt;
    return AuditSource{imageFolder + "/" + std::string(kAuditFileName), false};
  }
  return AuditSource{std::string(setting), true};
}

CatalogueAuditWatch::CatalogueAuditWatch(AuditSource source, Metrics& metrics)
    : source_(std::move(source)), metrics_(metrics) {}

void CatalogueAuditWatch::read() {
  CatalogueAuditFigures figures;
  Error err = readCatalogueAudit(source_.path, figures);
  std::error_code ec;
  // The default file is looked for, not asked for: its absence says nothing.
  const bool absent = err && !std::filesystem::exists(source_.path, ec);
  MutexLock lock(mutex_);
  if (!err) {
    metrics_.setCatalogueAudit(figures);
    if (figures_ != figures) logPrint(auditLine(source_.path, figures));
    figures_ = figures;
    error_.clear();
    return;
  }
  metrics_.setCatalogueAudit(std::nullopt);
  const bool before = figures_.has_value();
  figures_.reset();
  if (absent && !source_.named) {
    if (before) {
      logPrint("catalogue audit \"" + source_.path + "\": gone; no estimate is exported");
    }
    error_.clear();
    return;
  }
  if (err.text() != error_) logPrint(err.text() + "; no estimate is exported");
  error_ = err.text();
}

std::string auditLine(const std::string& path, const CatalogueAuditFigures& figures) {
  const std::time_t t = static_cast<std::time_t>(figures.auditedAtSeconds);
  std::tm utc{};
  char when[32] = "?";
  if (::gmtime_r(&t, &utc) != nullptr) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", &utc);
  return "catalogue audit \"" + path + "\": a zero-shot bot passes " +
         percent(figures.zeroShotPassRate) + " of captchas, a learning bot " +
         percent(figures.learningPassRate) + " (audited " + when + ")";
}

}  // namespace tessaly
