// The catalogue captchas are drawn from, replaced whole when the image folder is read again.
#ifndef TESSALY_CAPTCHA_CATALOGUE_H_
#define TESSALY_CAPTCHA_CATALOGUE_H_

#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/settings.h"
#include "captcha/balance.h"
#include "captcha/picture_exposure.h"
#include "dataset/dataset.h"

namespace tessaly {

// What balanced draws take for one question: its category against all
// the others, and the showings of those pictures.
struct QuestionPools {
  std::string question;
  BalancedPools balanced;
  // With an exposure bound: the showings of the pools' pictures; none otherwise.
  std::unique_ptr<PictureExposure> exposure;
};

// One reading of the image folder and what draws need of it; never
// changed once made, but for the showings its exposures count.
struct CatalogueSnapshot {
  Dataset dataset;
  // One entry per question, in the order they were configured; empty
  // unless made for balanced draws.
  std::vector<QuestionPools> questions;
};

// A snapshot of `folder`, with the pools of balanced draws for each of
// `questions` (empty: the default question alone) when `balanced`, and
// with `exposure.cap` the count of their showings for captchas of `slots`
// pictures from `now` on.
std::shared_ptr<const CatalogueSnapshot> makeSnapshot(
    Dataset folder, bool balanced, const ExposureOptions& exposure = {}, int slots = 6,
    std::int64_t now = 0, const std::vector<std::string>& questions = {});

// The lines start-up, a reading of the folder and tessaly-check give of
// `snapshot`'s balanced draws for captchas of `slots` pictures: for each
// question its balanceReport (after "warning: " when balanceWarns) and,
// with `exposure.cap`, its exposureReport. A question whose category holds
// no picture while another's does is left out: it is never asked, and the
// question's own warning says so.
std::vector<std::string> balanceLines(const CatalogueSnapshot& snapshot,
                                      const ExposureOptions& exposure, int slots);

// The snapshot in use. A captcha takes the current one and draws all its
// pictures from it; a replacement applies to the captchas begun after it,
// while those under way keep theirs. Safe for concurrent use.
class Catalogue {
 public:
  explicit Catalogue(std::shared_ptr<const CatalogueSnapshot> first);

  std::shared_ptr<const CatalogueSnapshot> current() const;
  void replace(std::shared_ptr<const CatalogueSnapshot> next);

 private:
  mutable Mutex mutex_;
  std::shared_ptr<const CatalogueSnapshot> current_ GUARDED_BY(mutex_);
};

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_CATALOGUE_H_
