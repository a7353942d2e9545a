// The catalogue audit's estimate, read from the file the catalogue tool writes and exported as
// metrics.
#ifndef TESSALY_CAPTCHA_CATALOGUE_AUDIT_H_
#define TESSALY_CAPTCHA_CATALOGUE_AUDIT_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "metrics/metrics.h"

namespace tessaly {

// The audit's name in the image folder, where the service looks for it
// unless told otherwise: a dot-file, which the catalogue never counts as a
// picture or a category with pictures.
inline constexpr std::string_view kAuditFileName = ".tessaly-audit.json";
// What the audit's "format" member says; any other text is no audit of ours.
inline constexpr std::string_view kAuditFormat = "tessaly catalogue audit 1";
// A larger file is refused unread (an audit of a million pictures is far smaller).
inline constexpr std::size_t kMaxAuditBytes = std::size_t{256} << 20;

// Reads the audit at `path`: a JSON object with "format" (kAuditFormat),
// "zeroShotPassRate" and "learningPassRate" (numbers from 0 to 1) and
// "auditedAt" (whole seconds since the epoch); other members are skipped.
// Errors name the path and what is wrong; `out` is then unchanged.
Error readCatalogueAudit(const std::string& path, CatalogueAuditFigures& out);

// Where the audit is looked for: `path`, and whether the operator named it
// (a missing file is then worth a log line; the default one may well be absent).
struct AuditSource {
  std::string path;
  bool named = false;
};

// The source the setting's text gives: empty for the image folder's
// kAuditFileName (none without an image folder), "off" for none, any other
// text a path (relative to the working folder).
std::optional<AuditSource> auditSourceFor(std::string_view setting, const std::string& imageFolder);

// Reads the audit whenever asked and hands its figures to `metrics`
// (nothing when it is missing or cannot be read, so that no stale
// estimate stays exported). Logs one line when what it finds changes: new
// figures, a file that cannot be read, an audit that is gone. Safe to call
// from several threads.
class CatalogueAuditWatch {
 public:
  CatalogueAuditWatch(AuditSource source, Metrics& metrics);
  CatalogueAuditWatch(const CatalogueAuditWatch&) = delete;
  CatalogueAuditWatch& operator=(const CatalogueAuditWatch&) = delete;

  void read() EXCLUDES(mutex_);

 private:
  const AuditSource source_;
  Metrics& metrics_;
  Mutex mutex_;
  // What the last reading logged: figures, an error's text, or neither.
  std::optional<CatalogueAuditFigures> figures_ GUARDED_BY(mutex_);
  std::string error_ GUARDED_BY(mutex_);
};

// One line for the figures, as start-up logs them and tessaly-check shows
// them: 'catalogue audit "PATH": a zero-shot bot passes 0.195% of
// captchas, a learning bot 35.2% (audited 2026-01-04 10:00 UTC)'.
std::string auditLine(const std::string& path, const CatalogueAuditFigures& figures);

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_CATALOGUE_AUDIT_H_
