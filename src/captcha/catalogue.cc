// The current catalogue snapshot behind a lock.
#include "captcha/catalogue.h"

#include "captcha/generate.h"

namespace tessaly {

std::shared_ptr<const CatalogueSnapshot> makeSnapshot(Dataset folder, bool balanced,
                                                      const ExposureOptions& exposure, int slots,
                                                      std::int64_t now,
                                                      const std::vector<std::string>& questions) {
  auto snapshot = std::make_shared<CatalogueSnapshot>();
  snapshot->dataset = std::move(folder);
  if (!balanced) return snapshot;
  const std::vector<std::string> asked =
      questions.empty() ? std::vector<std::string>{kQuestion} : questions;
  for (const std::string& question : asked) {
    QuestionPools pools{question, balancedPools(snapshot->dataset, question), nullptr};
    if (exposure.cap > 0) {
      pools.exposure = std::make_unique<PictureExposure>(
          pools.balanced.question.size(), pools.balanced.others.size(), slots, exposure, now);
    }
    snapshot->questions.push_back(std::move(pools));
  }
  return snapshot;
}

std::vector<std::string> balanceLines(const CatalogueSnapshot& snapshot,
                                      const ExposureOptions& exposure, int slots) {
  bool anyHeld = false;
  for (const QuestionPools& q : snapshot.questions) anyHeld |= q.balanced.questionHeld > 0;
  std::vector<std::string> lines;
  for (const QuestionPools& q : snapshot.questions) {
    if (anyHeld && q.balanced.questionHeld == 0) continue;
    lines.push_back((balanceWarns(q.balanced) ? "warning: " : "") +
                    balanceReport(q.balanced, q.question, slots));
    if (exposure.cap > 0) lines.push_back(exposureReport(q.balanced, exposure, slots));
  }
  return lines;
}

Catalogue::Catalogue(std::shared_ptr<const CatalogueSnapshot> first) : current_(std::move(first)) {}

std::shared_ptr<const CatalogueSnapshot> Catalogue::current() const {
  MutexLock lock(mutex_);
  return current_;
}

void Catalogue::replace(std::shared_ptr<const CatalogueSnapshot> next) {
  // The old snapshot is freed outside the lock, by whoever holds it last.
  std::shared_ptr<const CatalogueSnapshot> old;
  MutexLock lock(mutex_);
  old = std::exchange(current_, std::move(next));
}

}  // namespace tessaly
