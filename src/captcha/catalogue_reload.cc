// The reload thread: wait for the interval or a request, read the folder, swap or keep.
#include "captcha/catalogue_reload.h"

#include "base/log.h"
#include "captcha/generate.h"

namespace tessaly {
namespace {

// Rereads the image folder on a background thread and swaps the result into the shared catalogue
// when it differs. The thread sleeps until the interval passes or a flag is set under the mutex,
// then reads with the mutex released. A failed or empty reading leaves the catalogue untouched,
// and the next round tries again.
std::string sizes(const Dataset& d) {
  return std::to_string(d.drawable.size()) + " categories, " + std::to_string(d.pictureCount()) +
         " pictures";
}

// The entries that are no pictures, when there are any.
std::string skippedPart(const Dataset& d) {
  const std::size_t n = d.skipped.size();
  if (n == 0) return "";
  return ", " + std::to_string(n) + (n == 1 ? " entry" : " entries") + " skipped";
}

}  // namespace

CatalogueReload::CatalogueReload(Catalogue& catalogue, std::string folder,
                                 std::chrono::seconds interval, bool balanced,
                                 int picturesPerCaptcha, ExposureOptions exposure,
                                 std::vector<std::string> questions)
    : catalogue_(catalogue),
      folder_(std::move(folder)),
      balanced_(balanced),
      picturesPerCaptcha_(picturesPerCaptcha),
      exposure_(exposure),
      questions_(std::move(questions)),
      thread_(interval, [this](bool) { reloadOnce(); }) {}

CatalogueReload::~CatalogueReload() { stop(); }

void CatalogueReload::start() { thread_.start(); }

// Requests that come while the folder is read start another reading after it.
void CatalogueReload::requestNow() { thread_.requestNow(); }

void CatalogueReload::stop() { thread_.stop(); }

ReloadOutcome CatalogueReload::reloadOnce() {
  const ReloadOutcome outcome = readFolder();
  if (afterReading_) afterReading_();
  return outcome;
}

ReloadOutcome CatalogueReload::readFolder() {
  const std::string kept = "; the catalogue read before stays in use";
  Dataset next;
  if (Error err = readImageFolder(folder_, next)) {
    logPrint("dataset reload: " + err.text() + kept);
    return ReloadOutcome::kKept;
  }
  if (next.drawable.empty()) {
    logPrint("dataset reload: no category of " + folder_ + " holds a picture" + kept);
    return ReloadOutcome::kKept;
  }
  const std::shared_ptr<const CatalogueSnapshot> before = catalogue_.current();
  if (before && before->dataset == next) return ReloadOutcome::kUnchanged;
  const std::string line = "dataset reloaded: " + sizes(next) + skippedPart(next) +
                           (before ? " (before: " + sizes(before->dataset) + ")" : "");
  std::shared_ptr<const CatalogueSnapshot> snapshot =
      makeSnapshot(std::move(next), balanced_, exposure_, picturesPerCaptcha_,
                   CaptchaOptions::systemSeconds(), questions_);
  catalogue_.replace(snapshot);
  logPrint(line);
  for (const std::string& l : balanceLines(*snapshot, exposure_, picturesPerCaptcha_)) logPrint(l);
  return ReloadOutcome::kReplaced;
}

}  // namespace tessaly
