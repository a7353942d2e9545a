// How often each picture of the balanced pools has shown in the current window, and which rest.
#ifndef TESSALY_CAPTCHA_PICTURE_EXPOSURE_H_
#define TESSALY_CAPTCHA_PICTURE_EXPOSURE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/settings.h"
#include "captcha/balance.h"

namespace tessaly {

// The pictures of one side that may still show in this window, and those
// that rest until it ends.
struct SidePool {
  std::size_t fresh = 0;
  std::size_t rested = 0;
};

// What the exposure bound gave one captcha.
struct ExposureDraw {
  // False when either side has fewer pictures left that may show than a
  // captcha has slots: the captcha is refused rather than drawn from what
  // is left, so that no captcha ever holds fewer pictures of a side than
  // chance gives it.
  bool made = false;
  // When refused, the seconds until the window ends and the pictures show again.
  std::int64_t retryAfter = 0;
  // When made: entries of BalancedPools::question and ::others, distinct
  // within each side, in random order.
  std::vector<std::uint32_t> question, others;
  // When not empty, a line for the log: the pictures left cannot fill
  // captchas for the next hour at the rate of this window so far. Said
  // once a window.
  std::string warning;
};

// The showings of the pictures of two balanced sides, each picture at
// most options.cap times per window of options.windowSeconds (windows
// begin at whole multiples of it since the epoch, so a day's window is a
// UTC day). A picture that has shown that many times rests until its
// window ends; each reading of the folder makes a new one, so a reading
// that replaces the catalogue ends every rest. Safe for concurrent use:
// draws are made under one lock, so the bound holds exactly whatever
// draws run at once. Holds a 4-byte place and a 2-byte count per picture.
class PictureExposure {
 public:
  // For sides of `questionSide` and `otherSide` pictures, captchas of
  // `slots` pictures, counted from `now` (seconds since the epoch).
  PictureExposure(std::size_t questionSide, std::size_t otherSide, int slots,
                  ExposureOptions options, std::int64_t now);

  // `questionSlots` pictures of the question's side and `otherSlots` of
  // the other, as they sum to the captcha's slots, each among those that
  // have not rested, at `now`.
  ExposureDraw draw(int questionSlots, int otherSlots, std::int64_t now) EXCLUDES(mutex_);

  // The pools at `now`: what a draw then would find.
  SidePool questionPool(std::int64_t now) EXCLUDES(mutex_);
  SidePool otherPool(std::int64_t now) EXCLUDES(mutex_);

  // The most captchas a picture shows in per window.
  static constexpr int kMostShowings = 65535;

 private:
  struct Side {
    // Entries of the side; the first `fresh` may still show, the others rest.
    std::vector<std::uint32_t> order;
    // Showings this window, by entry.
    std::vector<std::uint16_t> shown;
    std::size_t fresh = 0;
    // Showings left this window, summed over the side's pictures.
    std::uint64_t showingsLeft = 0;
  };

  // Starts a new window when `now` is past the one counted.
  void roll(std::int64_t now) REQUIRES(mutex_);
  void reset(Side& side) REQUIRES(mutex_);
  // `count` distinct fresh entries of `side`, each shown once more.
  std::vector<std::uint32_t> take(Side& side, int count) REQUIRES(mutex_);
  std::string hourWarning(std::int64_t now) REQUIRES(mutex_);

  const ExposureOptions options_;
  const int slots_;
  const std::int64_t created_;
  Mutex mutex_;
  Side question_ GUARDED_BY(mutex_);
  Side others_ GUARDED_BY(mutex_);
  std::int64_t window_ GUARDED_BY(mutex_) = 0;  // its start
  std::uint64_t drawnInWindow_ GUARDED_BY(mutex_) = 0;
  bool warned_ GUARDED_BY(mutex_) = false;
};

// The share of a captcha's pictures a bot that learns the labels of every
// captcha it passes has already seen, after `hours` at `passesPerHour`,
// when captchas of `slots` pictures are drawn uniformly from `inUse`
// pictures: 1 - exp(-slots * passesPerHour * hours / inUse), the chance
// that a picture was among the slots * passesPerHour * hours it saw.
double seenShare(std::size_t inUse, int slots, double passesPerHour, double hours);

// The line start-up and tessaly-check give of the exposure bound over
// `pools` for captchas of `slots` pictures: the bound and its window, the
// pools, the captchas a window can hold, and what a learning bot has seen
// after an hour at 100 and at 3,000 passes an hour, e.g.
//   picture exposure: each picture shows in at most 1000 captchas a window
//   of 86400 s (a UTC day), counted by each instance on its own; 20000
//   pictures a side may show, 0 rest: at most 4444444 captchas a window
//   (185185 an hour) before captchas are refused; a bot that learns from
//   100 passes an hour has seen 2.22% of a captcha's pictures after an
//   hour, one that learns from 3000 an hour 49.1%
std::string exposureReport(const BalancedPools& pools, const ExposureOptions& options, int slots);

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_PICTURE_EXPOSURE_H_
