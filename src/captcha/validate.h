// Judging a client's answer against the stored solution.
#ifndef TESSALY_CAPTCHA_VALIDATE_H_
#define TESSALY_CAPTCHA_VALIDATE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "captcha/engine.h"
#include "captcha/score.h"
#include "store/records.h"

namespace tessaly {

// A client's answer: the captcha's identifier and one entry per picture.
struct CaptchaAnswer {
  std::string CaptchaId;
  std::vector<std::int64_t> Selection;
};

// True when, at every position of `sol`, `selection` holds exactly 1 for a
// picture of the question's category and exactly 0 for any other. A
// selection shorter than the solution is wrong; entries beyond it are
// ignored. Looks at nothing else.
bool judgeSelection(const CaptchaSol& sol, const std::vector<std::int64_t>& selection);

// A verdict, with what the record judged by told of its captcha.
struct Judgement {
  bool right = false;
  // Whether a stored record of the captcha was found and judged by.
  bool found = false;
  // When the captcha was made, in seconds since the epoch, when its record tells.
  std::optional<std::int64_t> created;
  // The question's category of a picture captcha; empty for an audio one.
  std::string question;
  // The site key the captcha was made for; empty for none.
  std::string site;
};

// Finds the solution stored under answer.CaptchaId and judges the answer's
// selection against it. A failed look-up (not found included) goes through
// `check` and judges false. Under the engine's options: with answerOnce the
// solution is taken out of the store atomically and the captcha's picture
// and captcha documents removed, whatever the verdict; with a lifetime a
// captcha that has outlived it is judged false, and with a minimum answer
// time one answered sooner; with a site secret a right answer is recorded
// in engine.passed, with `work` (what the caller knows of the answer's
// work and client) and the captcha's making, the answer's time and its
// kind as its PassFacts.
bool validateCaptcha(const CaptchaEngine& engine, const CaptchaAnswer& answer, PassFacts work = {});
// The same, with what the solution told.
Judgement judgeCaptcha(const CaptchaEngine& engine, const CaptchaAnswer& answer,
                       PassFacts work = {});

// Judges the digits of a spoken answer (spokenDigits) against the audio
// captcha stored under `captchaId` in engine.audio. The record is taken out
// atomically whatever the verdict and whatever answerOnce says: an audio
// captcha takes one answer. Otherwise under the same options as
// validateCaptcha: with a lifetime an older captcha is false, with a least
// answer time a sooner answer is false, with a site secret a right answer
// is recorded in engine.passed as the captcha's sole pass, with `work`
// as validateCaptcha records it.
bool validateSpoken(const CaptchaEngine& engine, const std::string& captchaId,
                    std::string_view spoken, PassFacts work = {});
Judgement judgeSpoken(const CaptchaEngine& engine, const std::string& captchaId,
                      std::string_view spoken, PassFacts work = {});

// True at most once for a captcha, whatever the settings and however calls
// and answers interleave: for a captcha answered right (and still within
// its lifetime when one is set), a record of its pass is taken out of
// engine.passed atomically. A pass recorded under answerOnce, or by any
// audio captcha's answer, is the captcha's only one (its answer took the
// solution, or the audio captcha's record, out and removed the other
// documents): nothing more is written.
// Otherwise that solution or record is taken out atomically too, only one
// verification gets it, and the captcha's remaining passes and documents
// are removed, so that it is spent. False for any other identifier. When
// true and `facts` is given, it receives the facts of the pass taken.
bool verifyPass(const CaptchaEngine& engine, const std::string& captchaId,
                PassFacts* facts = nullptr);

// The site key a pass of `captchaId` was recorded for (empty: none), read
// without taking the pass, so that a verification under another site's
// secret leaves it for its own site; Error::NotFound() without a pass.
Error passSite(const CaptchaEngine& engine, const std::string& captchaId, std::string& site);

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_VALIDATE_H_
