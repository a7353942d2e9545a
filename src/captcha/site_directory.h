// The sites in use while serving: read from the store at start-up, again on a timer and on request.
#ifndef TESSALY_CAPTCHA_SITE_DIRECTORY_H_
#define TESSALY_CAPTCHA_SITE_DIRECTORY_H_

#include <chrono>
#include <memory>

#include "base/mutex.h"
#include "base/periodic_thread.h"
#include "captcha/site_table.h"
#include "store/store.h"

namespace tessaly {

// How often the sites are read again, so that a site added, rotated or
// removed with tessaly-sites takes effect without a restart.
inline constexpr std::chrono::seconds kSitesRereadInterval{30};

// Holds the latest reading of the sites collection of `store`. A reading
// that fails (the store away) keeps the one in use and is logged; readers
// keep the table they took for as long as they hold it.
class SiteDirectory {
 public:
  SiteDirectory(Store& store, std::chrono::milliseconds interval = kSitesRereadInterval);
  ~SiteDirectory();  // stops
  SiteDirectory(const SiteDirectory&) = delete;
  SiteDirectory& operator=(const SiteDirectory&) = delete;

  // The table in use; never null.
  std::shared_ptr<const SiteTable> current() const EXCLUDES(mutex_);
  // One reading on the calling thread; the table is replaced when it succeeds.
  Error readNow() EXCLUDES(mutex_);
  // Starts the thread that reads every interval.
  void start();
  // Asks the thread for a reading now (the reload signal); safe from any thread.
  void requestNow();
  // Ends the thread; idempotent.
  void stop();

 private:
  // readNow, and a log line with the count when it succeeds.
  Error readAsked() EXCLUDES(mutex_);

  Store& store_;
  mutable Mutex mutex_;
  std::shared_ptr<const SiteTable> table_ GUARDED_BY(mutex_);
  // Last: stopped before the members its readings use go.
  PeriodicThread thread_;
};

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_SITE_DIRECTORY_H_
