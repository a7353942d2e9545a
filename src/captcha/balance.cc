// Building the two sides of balanced draws and describing them.
#include "captcha/balance.h"

#include <xxhash.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <tuple>

#include "base/random.h"

namespace tessaly {
namespace {

// Splits the catalogue's pictures into two equally large sides and puts into words what a bot can
// gain from them. Each picture goes to a side by whether its category equals the question, is
// hashed by its path, and the side with more pictures is cut to those with the lowest hashes. The
// report then works from the pools alone: the counts held before the cut, the sizes after it and
// the pass rates that follow. The functions share no state, and the resulting indices mean
// something only with the dataset they were built from.
struct Ranked {
  std::uint64_t hash;
  PictureIndex picture;
};

// The first `keep` pictures by the hash of their path, in catalogue order.
std::vector<PictureIndex> lowestHashes(std::vector<Ranked> ranked, std::size_t keep) {
  // Equal hashes fall back to catalogue position, so the cut never depends on how std::sort, which
  // is not stable, orders ties.
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    return a.hash != b.hash ? a.hash < b.hash
                            : std::tie(a.picture.category, a.picture.entry) <
                                  std::tie(b.picture.category, b.picture.entry);
  });
  // Without the min, a larger `keep` would pad the list with zeroed entries, each naming entry 0
  // of category 0.
  ranked.resize(std::min(keep, ranked.size()));
  std::vector<PictureIndex> out;
  out.reserve(ranked.size());
  for (const Ranked& r : ranked) out.push_back(r.picture);
  std::sort(out.begin(), out.end(), [](const PictureIndex& a, const PictureIndex& b) {
    return std::tie(a.category, a.entry) < std::tie(b.category, b.entry);
  });
  return out;
}

// Takes a fraction, not a percentage: 1/512 prints as "0.195%".
std::string percent(double share) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.3g%%", share * 100);
  return text;
}

std::size_t drawBelow(std::size_t bound) {
  return static_cast<std::size_t>(generateRandInt(0, static_cast<std::int64_t>(bound)));
}

}  // namespace

std::vector<std::uint32_t> distinctBelow(std::size_t n, std::size_t count) {
  std::vector<std::uint32_t> out;
  if (n == 0) return out;
  out.reserve(count);
  while (out.size() < count) {
    const std::size_t first = out.size();
    const std::size_t round = std::min(count - first, n);
    // Floyd's sampling: a uniform set of `round` numbers below n, in
    // `round` draws whatever n is, with no table of n entries.
    for (std::size_t j = n - round; j < n; ++j) {
      auto pick = static_cast<std::uint32_t>(drawBelow(j + 1));
      if (std::find(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(), pick) !=
          out.end()) {
        pick = static_cast<std::uint32_t>(j);
      }
      out.push_back(pick);
    }
    // It puts larger numbers later more often: shuffled, every order is as likely.
    for (std::size_t i = out.size() - 1; i > first; --i) {
      std::swap(out[i], out[first + drawBelow(i - first + 1)]);
    }
  }
  return out;
}

double guessedLabelsPass(std::size_t inUse, int pictures) {
  // Each picture shows with the same probability, so a captcha passes when
  // each of its pictures is one labelled right: (right / inUse)^pictures,
  // with `right` binomial (inUse, 1/2) for labels that are guesses.
  const double n = static_cast<double>(inUse);
  double sum = 0;
  // Starts at 1 because log(0) is not finite; with no label right no captcha of one or more
  // pictures passes anyway. For 2 pictures in use and 2 a captcha, the terms are 1/2 * 1/4 and 1/4
  // * 1, together 0.375 against a blind 0.25.
  for (std::size_t right = 1; right <= inUse; ++right) {
    const double k = static_cast<double>(right);
    // Summed as logarithms, since for large n the binomial coefficient would overflow a double and
    // 2^-n underflow.
    const double logChance =
        std::lgamma(n + 1) - std::lgamma(k + 1) - std::lgamma(n - k + 1) - n * std::log(2.0);
    sum += std::exp(logChance + pictures * std::log(k / n));
  }
  return sum;
}

BalancedPools balancedPools(const Dataset& folder, std::string_view question) {
  std::vector<Ranked> questionSide, otherSide;
  for (std::size_t c = 0; c < folder.drawable.size(); ++c) {
    const std::string& category = folder.drawable[c];
    const std::vector<std::string>& entries = folder.entries.at(category);
    std::vector<Ranked>& side = category == question ? questionSide : otherSide;
    for (std::size_t e = 0; e < entries.size(); ++e) {
      const std::string path = category + "/" + entries[e];
      side.push_back(
          Ranked{XXH3_64bits(path.data(), path.size()),
                 PictureIndex{static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(e)}});
    }
  }
  BalancedPools pools;
  pools.questionHeld = questionSide.size();
  pools.othersHeld = otherSide.size();
  // If one side is empty this is 0 and both pools come out empty, which usable() reports; the held
  // counts still tell which side was missing.
  const std::size_t perSide = std::min(questionSide.size(), otherSide.size());
  pools.question = lowestHashes(std::move(questionSide), perSide);
  pools.others = lowestHashes(std::move(otherSide), perSide);
  return pools;
}

std::string balanceReport(const BalancedPools& pools, std::string_view question, int pictures) {
  const std::string name = "\"" + std::string(question) + "\"";
  if (pools.questionHeld == 0 && pools.othersHeld == 0) {
    return "balanced draws: the catalogue holds no picture";
  }
  if (!pools.usable()) {
    const bool none = pools.questionHeld == 0;
    return "balanced draws: impossible, the catalogue holds " +
           std::string(none ? "no picture of " + name : "only pictures of " + name) +
           ": every right answer is all " + (none ? "zeros" : "ones") +
           ", so a blind answer passes 100%, and so does counting how often pictures show";
  }
  const std::size_t perSide = pools.question.size();
  const std::size_t leftOut = pools.questionHeld + pools.othersHeld - 2 * perSide;
  std::string line = "balanced draws: " + std::to_string(perSide) + " of " +
                     std::to_string(pools.questionHeld) + " pictures of " + name + " and " +
                     std::to_string(perSide) + " of " + std::to_string(pools.othersHeld) +
                     " others in use";
  if (leftOut > 0) {
    line += " (" + std::to_string(leftOut) + " left out so that every picture shows as often)";
  }
  const double blind = std::ldexp(1.0, -pictures);
  line += "; a blind answer passes 1 in " + std::to_string(1ULL << pictures) + " (" +
          percent(blind) + "), one that guesses a label for each picture and keeps it " +
          percent(guessedLabelsPass(2 * perSide, pictures)) +
          " on average, and counting how often pictures show tells it nothing more";
  if (perSide < kFewPicturesPerSide) {
    line += "; only " + std::to_string(perSide) + " pictures a side, fewer than " +
            std::to_string(kFewPicturesPerSide) +
            ": a bot that learns labels from its answers knows them all after about " +
            std::to_string(2 * perSide * kAnswersToLearnAPicture) + " answers";
  }
  return line;
}

bool balanceWarns(const BalancedPools& pools) {
  return !pools.usable() || pools.question.size() < kFewPicturesPerSide;
}

}  // namespace tessaly
