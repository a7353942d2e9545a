// The settings that make a passed captcha mean something, read once at start-up.
#ifndef TESSALY_CAPTCHA_OPTIONS_H_
#define TESSALY_CAPTCHA_OPTIONS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/config_records.h"

namespace tessaly {

// Every setting is off by default; the service then behaves as it always has.
struct CaptchaOptions {
  // "answerOnce": the first answer, right or wrong, consumes the captcha.
  bool answerOnce = false;
  // "captchaLifetime", in seconds: older captchas are judged false, their
  // pictures are not served and a sweep removes their documents.
  std::optional<std::int64_t> lifetime;
  // "siteSecret": when not empty, right answers are recorded for the
  // route by which a site's back end checks them with this secret.
  std::string siteSecret;
  // "perturbPictures": every serve of a picture differs a little.
  bool perturbPictures = false;
  // The time ages are measured at, in seconds since the epoch: the system
  // clock unless a test sets another.
  std::function<std::int64_t()> now = systemSeconds;

  static std::int64_t systemSeconds();
};

// The options of a service with no setting present.
const CaptchaOptions& defaultCaptchaOptions();

// Reads the settings of `config`. A value that cannot be read, or one that
// was not a string (config.NotText), is reported by one log line naming
// the setting (never showing the secret) and leaves that setting off; an
// empty value is the same as none.
CaptchaOptions readCaptchaOptions(const ServerConfig& config);

// "90s", "10m", "1h", "1h30m": whole hours, minutes and seconds, in that
// order or any other, at least one second and at most a year, as seconds;
// nothing for any other text.
std::optional<std::int64_t> parseLifetime(std::string_view text);

// True when a lifetime is set and a captcha made at `created` has outlived
// it by `options.now()`. A captcha of unknown age never expires.
bool hasExpired(const CaptchaOptions& options, std::optional<std::int64_t> created);

// Compares two texts in a time that depends only on their lengths, not on
// where they first differ.
bool sameSecret(std::string_view given, std::string_view secret);

// Replaces every occurrence of `secret` in `text` with "xxxxx".
std::string maskSecret(std::string text, std::string_view secret);

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_OPTIONS_H_
