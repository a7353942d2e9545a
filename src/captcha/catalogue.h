// The catalogue captchas are drawn from, replaced whole when the image folder is read again.
#ifndef TESSALY_CAPTCHA_CATALOGUE_H_
#define TESSALY_CAPTCHA_CATALOGUE_H_

#include <memory>

#include "base/mutex.h"
#include "captcha/balance.h"
#include "dataset/dataset.h"

namespace tessaly {

// One reading of the image folder and what draws need of it; never
// changed once made.
struct CatalogueSnapshot {
  Dataset dataset;
  BalancedPools balanced;  // empty unless made for balanced draws
};

// A snapshot of `folder`, with the pools of balanced draws for the
// question's category when `balanced`.
std::shared_ptr<const CatalogueSnapshot> makeSnapshot(Dataset folder, bool balanced);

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
