// Making a new captcha from the dataset and storing its documents.
#ifndef TESSALY_CAPTCHA_GENERATE_H_
#define TESSALY_CAPTCHA_GENERATE_H_

#include "captcha/engine.h"
#include "store/records.h"

namespace tessaly {

inline constexpr const char* kQuestion = "leopard";

enum class CaptchaOutcome {
  kMade,         // every document is stored; the captcha may be handed out
  kFailed,       // an identifier or a document could not be made; logged
  kNoImages,     // pictures were asked for but no category holds an entry
};

struct GeneratedCaptcha {
  CaptchaOutcome outcome = CaptchaOutcome::kFailed;
  Captcha captcha;
};

// Draws `count` pictures from engine.dataset (a category uniformly among
// those with entries, then an entry uniformly), names each with a fresh
// identifier + ".png", and stores one ImgFakePath per picture, then the
// Captcha, then its CaptchaSol. Stops at the first failure, which goes
// through `check`; documents stored before it stay.
GeneratedCaptcha generateCaptcha(const CaptchaEngine& engine, int count);

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_GENERATE_H_
