// Balanced draws: which pictures they take, and what a bot can get from the catalogue.
#ifndef TESSALY_CAPTCHA_BALANCE_H_
#define TESSALY_CAPTCHA_BALANCE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/dataset.h"

namespace tessaly {

// One picture of a dataset: entry `entry` of category `category` of its
// `drawable` list.
struct PictureIndex {
  std::uint32_t category = 0;
  std::uint32_t entry = 0;
  bool operator==(const PictureIndex&) const = default;
};

// The two sides balanced draws take from: each slot of a captcha holds a
// picture of the question's category with probability 1/2, drawn from
// `question`, or else one drawn from `others`. Both sides hold the same
// number of pictures, so every picture in use shows equally often and how
// often a picture shows tells nothing of its category. The larger side is
// cut to the smaller one's size, keeping its pictures of the lowest hash
// of their path: the same pictures whenever the folder is read again, so
// that the ones left out do not take turns and show less often over time.
struct BalancedPools {
  std::vector<PictureIndex> question;
  std::vector<PictureIndex> others;
  // What the catalogue holds on each side, before the cut.
  std::size_t questionHeld = 0;
  std::size_t othersHeld = 0;

  // Whether draws can be balanced at all: both sides hold a picture.
  bool usable() const { return !question.empty() && !others.empty(); }
};

// The pools of `folder` for the category named `question`.
BalancedPools balancedPools(const Dataset& folder, std::string_view question);

// `count` uniform numbers below `n`, all different, in random order: the
// entries of a side one captcha takes, so that no captcha holds a picture
// twice. A side of fewer than `count` pictures cannot give as many
// different ones: its `n` come in random order, then again for the rest.
// Empty when `n` is 0.
std::vector<std::uint32_t> distinctBelow(std::size_t n, std::size_t count);

// The pass rate, averaged over its guesses, of a bot that guesses a label
// for each of `inUse` equally shown pictures and answers every captcha of
// `pictures` pictures by them: above the blind rate 2^-pictures, since
// guesses that happen to be good keep paying, and close to it only for
// many pictures (0.754% for 20 pictures in use and 9 a captcha, against
// 0.195%). Counting how often pictures show adds nothing to such guesses
// when all show equally often.
double guessedLabelsPass(std::size_t inUse, int pictures);

// Below this many pictures a side, start-up and tessaly-check warn: a bot
// that learns labels from its answers needs about seven answers per
// picture in use to know a pool, so 2,000 + 2,000 pictures fall within
// minutes to fifty client addresses at a captcha a second each.
inline constexpr std::size_t kFewPicturesPerSide = 1000;
inline constexpr std::size_t kAnswersToLearnAPicture = 7;

// What start-up logs of the pools for captchas of `pictures` pictures: the
// pictures in use and left out, and the pass rates of a bot that answers
// blind, of one that guesses a label for each picture and of one that
// counts how often each picture shows, e.g.
//   balanced draws: 10 of 10 pictures of "leopard" and 10 of 55 others in
//   use (45 left out so that every picture shows as often); a blind answer
//   passes 1 in 512 (0.195%), one that guesses a label for each picture
//   and keeps it 0.754% on average, and counting how often pictures show
//   tells it nothing more
std::string balanceReport(const BalancedPools& pools, std::string_view question, int pictures);

// Whether that line is a warning: draws that cannot be balanced, or fewer
// than kFewPicturesPerSide pictures a side. Start-up and the reload log it
// after "warning: " then.
bool balanceWarns(const BalancedPools& pools);

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_BALANCE_H_
