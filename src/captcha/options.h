// What the captcha settings mean for a captcha: its age, the secret, the masking of texts.
#ifndef TESSALY_CAPTCHA_OPTIONS_H_
#define TESSALY_CAPTCHA_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/settings.h"

namespace tessaly {

// The pictures a captcha may be set to show: at least the six a captcha
// always showed, at most what a page can lay out in four rows of four.
inline constexpr int kFewestPicturesPerCaptcha = 6;
inline constexpr int kMostPicturesPerCaptcha = 16;

// The options of a service with no setting present.
const CaptchaOptions& defaultCaptchaOptions();

// The line start-up logs when any captcha setting is on ("captcha
// settings: answerOnce captchaLifetime=600s siteSecret=(set)
// perturbPictures proofOfWork=18 proofOfWorkKey=(set) proofOfWorkRaise=4",
// secrets never shown); empty when none is.
std::string captchaSettingsLine(const CaptchaOptions& options);

// "90s", "10m", "1h", "1h30m": whole hours, minutes and seconds, in that
// order or any other, at least one second and at most a year, as seconds;
// nothing for any other text.
std::optional<std::int64_t> parseLifetime(std::string_view text);

// True when a lifetime is set and a captcha made at `created` has outlived
// it by `options.now()`. A captcha of unknown age never expires.
bool hasExpired(const CaptchaOptions& options, std::optional<std::int64_t> created);

// The longest minAnswerTime: a person must never be kept waiting long.
inline constexpr std::int64_t kLongestMinAnswerTime = 600;

// True when a minimum answer time is set and, by `options.now()`, no more
// than that many whole seconds have passed since `created`. Creation times
// are whole seconds, so a captcha made at 12:00:00.9 counts as made at
// 12:00:00: only a difference of more than the minimum proves that at
// least the minimum has passed. A captcha of unknown age is never too young.
bool answeredTooSoon(const CaptchaOptions& options, std::optional<std::int64_t> created);

// Whether `given` is `secret`, compared as SHA-256 digests in constant
// time: the time tells neither where the texts differ nor how long the
// secret is. An empty secret matches nothing, not even an empty text.
bool sameSecret(std::string_view given, std::string_view secret);

// Whether right answers are recorded for a site's back end to verify:
// with a site secret, or with site keys.
inline bool recordsPasses(const CaptchaOptions& options) {
  return !options.siteSecret.empty() || options.siteKeys;
}

// Overwrites every byte of `text`, a copy of a secret, with zeros (in a way
// the compiler keeps), leaving its size; done before the copy is freed.
void wipeSecret(std::string& text);

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_OPTIONS_H_
