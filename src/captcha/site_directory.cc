// The sites' readings: read the collection, swap the table in or keep the one in use.
#include "captcha/site_directory.h"

#include <utility>
#include <vector>

#include "base/log.h"

namespace tessaly {

SiteDirectory::SiteDirectory(Store& store, std::chrono::milliseconds interval)
    : store_(store),
      table_(std::make_shared<const SiteTable>()),
      // A reading asked for says what it found, so that whoever asked sees it taken up.
      thread_(interval, [this](bool asked) { (void)(asked ? readAsked() : readNow()); }) {}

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

void SiteDirectory::start() { thread_.start(); }

void SiteDirectory::requestNow() { thread_.requestNow(); }

void SiteDirectory::stop() { thread_.stop(); }

}  // namespace tessaly
