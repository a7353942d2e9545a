// The sites' reading thread: wait for the interval or a request, read the collection, swap or keep.
#include "captcha/site_directory.h"

#include <utility>
#include <vector>

#include "base/log.h"

namespace tessaly {

SiteDirectory::SiteDirectory(Store& store, std::chrono::milliseconds interval)
    : store_(store), interval_(interval), table_(std::make_shared<const SiteTable>()) {}

SiteDirectory::~SiteDirectory() { stop(); }

std::shared_ptr<const SiteTable> SiteDirectory::current() const {
  MutexLock lock(mutex_);
  return table_;
}

Error SiteDirectory::readNow() {
  std::vector<Site> sites;
  if (Error err = readSites(store_, sites)) {
    logPrint("sites: " + err.text() + ": the sites read before stay in use");
    return err;
  }
  auto table = std::make_shared<const SiteTable>(std::move(sites));
  std::size_t before = 0;
  {
    MutexLock lock(mutex_);
    before = table_->size();
    table_ = table;
  }
  if (before != table->size()) logPrint("sites: " + std::to_string(table->size()) + " in use");
  return Error();
}

Error SiteDirectory::readAsked() {
  Error err = readNow();
  if (!err) logPrint("sites: " + std::to_string(current()->size()) + " read again");
  return err;
}

void SiteDirectory::start() {
  thread_ = std::thread([this] { run(); });
}

void SiteDirectory::requestNow() {
  {
    MutexLock lock(mutex_);
    requested_ = true;
  }
  wake_.notify_all();
}

void SiteDirectory::stop() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SiteDirectory::run() {
  MutexLock lock(mutex_);
  for (;;) {
    const auto until = std::chrono::steady_clock::now() + interval_;
    while (!requested_ && !stopping_ && lock.waitUntil(wake_, until)) {
    }
    if (stopping_) return;
    const bool asked = requested_;
    requested_ = false;
    lock.unlock();
    // A reading asked for says what it found, so that whoever asked sees it taken up.
    (void)(asked ? readAsked() : readNow());
    lock.lock();
  }
}

}  // namespace tessaly
