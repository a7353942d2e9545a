// Reading the image folder again while serving, on a timer and on request.
#ifndef TESSALY_CAPTCHA_CATALOGUE_RELOAD_H_
#define TESSALY_CAPTCHA_CATALOGUE_RELOAD_H_

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "base/periodic_thread.h"
#include "captcha/catalogue.h"

namespace tessaly {

enum class ReloadOutcome {
  kReplaced,   // the folder changed: its new reading is in use
  kUnchanged,  // it holds what the reading in use holds
  kKept,       // it could not be read, or holds no picture: the reading in use stays
};

// Reads `folder` into `catalogue` every `interval` and whenever asked, on
// a thread of its own. A reading that differs from the one in use replaces
// it whole (captchas under way keep theirs) and logs the new sizes, with
// the balanced draws' line of each of `questions` when `balanced` (and the exposure bound's, whose
// counts start afresh with the new reading); a folder that cannot be listed
// completely, or that holds no picture, leaves the one in use and logs why.
class CatalogueReload {
 public:
  CatalogueReload(Catalogue& catalogue, std::string folder, std::chrono::seconds interval,
                  bool balanced, int picturesPerCaptcha, ExposureOptions exposure = {},
                  std::vector<std::string> questions = {});
  ~CatalogueReload();  // stops
  CatalogueReload(const CatalogueReload&) = delete;
  CatalogueReload& operator=(const CatalogueReload&) = delete;

  // Runs `hook` after every reading, whatever it came to (the catalogue
  // audit is read again then); set before start.
  void afterEachReading(std::function<void()> hook) { afterReading_ = std::move(hook); }
  // Starts the thread; the first reading comes an interval later.
  void start();
  // Ends the thread, waiting for a reading under way; idempotent.
  void stop();
  // Asks the thread for a reading now (the reload signal); safe from any thread.
  void requestNow();
  // One reading, on the calling thread.
  ReloadOutcome reloadOnce();

 private:
  ReloadOutcome readFolder();

  Catalogue& catalogue_;
  const std::string folder_;
  const bool balanced_;
  const int picturesPerCaptcha_;
  const ExposureOptions exposure_;
  const std::vector<std::string> questions_;  // empty: the default question alone
  std::function<void()> afterReading_;
  // Last: stopped before the members its readings use go.
  PeriodicThread thread_;
};

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_CATALOGUE_RELOAD_H_
