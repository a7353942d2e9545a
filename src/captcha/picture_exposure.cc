// Counting showings per picture and window, and drawing among the pictures that have not rested.
#include "captcha/picture_exposure.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace tessaly {
namespace {

std::int64_t windowStart(std::int64_t now, std::int64_t length) {
  const std::int64_t into = now % length;
  return now - (into < 0 ? into + length : into);
}

std::string percent(double share) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.3g%%", share * 100);
  return text;
}

std::string windowText(std::int64_t seconds) {
  std::string text = std::to_string(seconds) + " s";
  if (seconds == 24 * 3600) text += " (a UTC day)";
  return text;
}

}  // namespace

PictureExposure::PictureExposure(std::size_t questionSide, std::size_t otherSide, int slots,
                                 ExposureOptions options, std::int64_t now)
    : options_(options), slots_(slots), created_(now) {
  MutexLock lock(mutex_);
  for (auto [side, size] : {std::pair{&question_, questionSide}, std::pair{&others_, otherSide}}) {
    side->order.resize(size);
    std::iota(side->order.begin(), side->order.end(), 0u);
    side->shown.assign(size, 0);
    reset(*side);
  }
  window_ = windowStart(now, options_.windowSeconds);
}

void PictureExposure::reset(Side& side) {
  std::fill(side.shown.begin(), side.shown.end(), std::uint16_t{0});
  side.fresh = side.order.size();
  side.showingsLeft = static_cast<std::uint64_t>(side.order.size()) *
                      static_cast<std::uint64_t>(std::max(options_.cap, 0));
}

void PictureExposure::roll(std::int64_t now) {
  const std::int64_t start = windowStart(now, options_.windowSeconds);
  if (start == window_) return;
  window_ = start;
  reset(question_);
  reset(others_);
  drawnInWindow_ = 0;
  warned_ = false;
}

std::vector<std::uint32_t> PictureExposure::take(Side& side, int count) {
  std::vector<std::uint32_t> places = distinctBelow(side.fresh, static_cast<std::size_t>(count));
  std::vector<std::uint32_t> entries;
  entries.reserve(places.size());
  for (std::uint32_t place : places) entries.push_back(side.order[place]);
  // A picture that reaches the bound swaps places with the last fresh one.
  // Taken from the highest place down, every place still to be counted
  // lies below the swap, and a picture moved down has been counted.
  std::sort(places.begin(), places.end(), std::greater<>());
  for (std::uint32_t place : places) {
    const std::uint32_t entry = side.order[place];
    --side.showingsLeft;
    if (++side.shown[entry] >= options_.cap) {
      std::swap(side.order[place], side.order[side.fresh - 1]);
      --side.fresh;
    }
  }
  return entries;
}

std::string PictureExposure::hourWarning(std::int64_t now) {
  if (warned_) return "";
  const std::int64_t since = std::max(window_, created_);
  // A rate needs a minute of draws to say anything of the next hour.
  const std::int64_t elapsed = now - since;
  if (elapsed < 60) return "";
  const double perHour =
      static_cast<double>(drawnInWindow_) * 3600.0 / static_cast<double>(elapsed);
  const std::int64_t untilEnd = window_ + options_.windowSeconds - now;
  const double wanted =
      perHour * static_cast<double>(std::min<std::int64_t>(untilEnd, 3600)) / 3600;
  // A captcha takes half its slots from each side on average.
  const double left =
      static_cast<double>(std::min(question_.showingsLeft, others_.showingsLeft)) / (slots_ / 2.0);
  if (left >= wanted) return "";
  warned_ = true;
  return "warning: picture exposure: the pictures left can show in about " +
         std::to_string(std::llround(left)) + " more captchas this window, fewer than the " +
         std::to_string(std::llround(wanted)) + " of the next hour at this window's rate (" +
         std::to_string(std::llround(perHour)) + " an hour); once a side has fewer than " +
         std::to_string(slots_) +
         " pictures that may show, captchas are refused (503) until the window ends in " +
         std::to_string((untilEnd + 59) / 60) +
         " minutes: add pictures, raise pictureExposure or read the folder again";
}

ExposureDraw PictureExposure::draw(int questionSlots, int otherSlots, std::int64_t now) {
  ExposureDraw out;
  MutexLock lock(mutex_);
  roll(now);
  // Refused unless each side could fill a whole captcha alone: a draw
  // from what is left would hold fewer pictures of the poorer side than
  // chance gives, an easier captcha for whoever notices.
  const auto slots = static_cast<std::size_t>(slots_);
  if (question_.fresh < slots || others_.fresh < slots) {
    out.retryAfter = std::max<std::int64_t>(1, window_ + options_.windowSeconds - now);
    return out;
  }
  out.made = true;
  out.question = take(question_, questionSlots);
  out.others = take(others_, otherSlots);
  ++drawnInWindow_;
  out.warning = hourWarning(now);
  return out;
}

SidePool PictureExposure::questionPool(std::int64_t now) {
  MutexLock lock(mutex_);
  roll(now);
  return SidePool{question_.fresh, question_.order.size() - question_.fresh};
}

SidePool PictureExposure::otherPool(std::int64_t now) {
  MutexLock lock(mutex_);
  roll(now);
  return SidePool{others_.fresh, others_.order.size() - others_.fresh};
}

double seenShare(std::size_t inUse, int slots, double passesPerHour, double hours) {
  if (inUse == 0) return 1;
  return 1 - std::exp(-slots * passesPerHour * hours / static_cast<double>(inUse));
}

std::string exposureReport(const BalancedPools& pools, const ExposureOptions& options, int slots) {
  const std::string bound = "picture exposure: each picture shows in at most " +
                            std::to_string(options.cap) + " captchas a window of " +
                            windowText(options.windowSeconds) +
                            ", counted by each instance on its own";
  if (!pools.usable()) return bound + "; balanced draws are impossible, so it bounds nothing";
  const std::size_t perSide = pools.question.size();
  if (perSide < static_cast<std::size_t>(slots)) {
    return "warning: " + bound + "; only " + std::to_string(perSide) +
           " pictures a side, fewer than a captcha's " + std::to_string(slots) +
           ": every captcha is refused (503)";
  }
  const std::size_t inUse = 2 * perSide;
  // Each captcha takes `slots` showings of the 2 x perSide x cap a window holds.
  const double perWindow =
      static_cast<double>(inUse) * static_cast<double>(options.cap) / static_cast<double>(slots);
  const double perHour = perWindow * 3600 / static_cast<double>(options.windowSeconds);
  return bound + "; " + std::to_string(perSide) + " pictures a side may show, 0 rest: at most " +
         std::to_string(std::llround(perWindow)) + " captchas a window (" +
         std::to_string(std::llround(perHour)) +
         " an hour) before captchas are refused; a bot that learns from 100 passes an hour has "
         "seen " +
         percent(seenShare(inUse, slots, 100, 1)) +
         " of a captcha's pictures after an hour, one that learns from 3000 an hour " +
         percent(seenShare(inUse, slots, 3000, 1));
}

}  // namespace tessaly
