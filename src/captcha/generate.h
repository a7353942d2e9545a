// Making a new captcha from the dataset and storing its documents.
#ifndef TESSALY_CAPTCHA_GENERATE_H_
#define TESSALY_CAPTCHA_GENERATE_H_

#include <string_view>

#include "captcha/engine.h"
#include "store/records.h"

namespace tessaly {

inline constexpr const char* kQuestion = "leopard";

enum class CaptchaOutcome {
  kMade,      // every document is stored; the captcha may be handed out
  kFailed,    // an identifier or a document could not be made; logged
  kNoImages,  // pictures were asked for but no category holds an entry
  kResting,   // the exposure bound leaves a side too few pictures until its window ends
};

struct GeneratedCaptcha {
  CaptchaOutcome outcome = CaptchaOutcome::kFailed;
  Captcha captcha;
  // With kResting: the seconds until the window ends.
  std::int64_t retryAfter = 0;
};

// Asks one question, uniformly among engine.options.questions that can be
// drawn (under balancedDraw: whose pools are usable and, with an exposure
// bound, hold a captcha's slots a side; else whose category holds a
// picture; the first configured when none can), then asks engine.ids for `count` + 1 identifiers in
// one batch (the captcha's, then one per picture), draws `count` pictures from the current snapshot
// of engine.catalogue, or engine.dataset without one (a category uniformly
// among those with entries, then an entry uniformly; under balancedDraw,
// when both sides hold a picture, the question's side or the other with
// probability 1/2, then of each side's pool as many different pictures as
// its slots, uniformly: no picture twice in a captcha while the side holds
// enough; with the snapshot's exposure bound, among the pictures that have
// not rested, or kResting when a side has fewer of those than a captcha's
// slots), names each with its identifier +
// ".png", and stores the ImgFakePath documents in one ordered insert (none when `count` is 0), then
// the Captcha, then its CaptchaSol. Stops at the first failure, which goes through `check`;
// documents stored before it stay. With a lifetime and an expiry queue, the captcha is noted in the
// queue once its inserts are over, whether they all went in or not.
// With a `site` key, the solution also holds it under "site", so that its
// passes are that site's.
GeneratedCaptcha generateCaptcha(const CaptchaEngine& engine, int count,
                                 std::string_view site = {});

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_GENERATE_H_
