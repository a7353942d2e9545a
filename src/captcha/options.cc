// The captcha settings' meaning: ages, secrets and the line that names them.
#include "captcha/options.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace tessaly {
namespace {

// Bounds each number in parseLifetime as well as the running total. A number is checked before its
// unit multiplies it, so even 31622400 hours, about 1.1e11 seconds, fits in 64 bits.
constexpr std::int64_t kMaxLifetime = 366LL * 24 * 3600;

}  // namespace

// Built on the first call and kept until the program ends, so an engine may hold the reference as
// its default.
const CaptchaOptions& defaultCaptchaOptions() {
  static const CaptchaOptions options;
  return options;
}

// Secrets and keys appear only as "(set)", never by value. Each part brings its own leading space,
// and with no part added the result is empty.
std::string captchaSettingsLine(const CaptchaOptions& o) {
  std::string on;
  if (o.answerOnce) on += " answerOnce";
  if (o.lifetime) on += " captchaLifetime=" + std::to_string(*o.lifetime) + "s";
  if (!o.siteSecret.empty()) on += " siteSecret=(set)";
  if (o.siteKeys) on += " siteKeys";
  if (o.perturbPictures)
    on += o.strongPerturbation ? " perturbPictures=strong" : " perturbPictures";
  // Compared with a freshly built default, so this test follows the defaults when they change.
  if (o.questions != CaptchaOptions{}.questions) {
    on += " questions=";
    for (std::size_t i = 0; i < o.questions.size(); ++i) on += (i ? "," : "") + o.questions[i];
  }
  if (o.balancedDraw) on += " balancedDraw";
  if (o.picturesPerCaptcha != CaptchaOptions{}.picturesPerCaptcha) {
    on += " picturesPerCaptcha=" + std::to_string(o.picturesPerCaptcha);
  }
  if (o.exposure.cap > 0) {
    on += " pictureExposure=" + std::to_string(o.exposure.cap) + "/" +
          std::to_string(o.exposure.windowSeconds) + "s";
  }
  if (o.minAnswerTime) on += " minAnswerTime=" + std::to_string(*o.minAnswerTime) + "s";
  if (o.audioChallenge) on += " audioChallenge";
  // The settings nested here are named only while the base bits are above zero.
  if (o.work.bits > 0) {
    on += " proofOfWork=" + std::to_string(o.work.bits);
    if (!o.work.key.empty()) on += " proofOfWorkKey=(set)";
    if (o.work.raiseBits > 0) on += " proofOfWorkRaise=" + std::to_string(o.work.raiseBits);
    if (o.work.volumePerAddress > 0) {
      on += " proofOfWorkVolume=" + std::to_string(o.work.volumePerAddress) + "/" +
            std::to_string(o.work.volumePerNetwork) +
            " proofOfWorkVolumeCap=" + std::to_string(o.work.volumeCap);
      if (o.work.volumeStep != 1) {
        on += " proofOfWorkVolumeStep=" + std::to_string(o.work.volumeStep);
      }
    }
    if (o.work.surgeFactor > 0) {
      on += " proofOfWorkSurge=" + std::to_string(o.work.surgeFactor) + "/" +
            std::to_string(o.work.surgeFloor);
    }
  }
  return on.empty() ? "" : "captcha settings:" + on;
}

// Adds up number and unit pairs in whatever order they come: "1h30m" gives 3600 + 1800 = 5400.
// Empty text, a total of zero and a total past the bound all give nullopt.
std::optional<std::int64_t> parseLifetime(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t total = 0;
  const char* at = text.data();
  const char* end = text.data() + text.size();
  while (at != end) {
    // Only digits may start a part: from_chars would also take a sign.
    if (*at < '0' || *at > '9') return std::nullopt;
    std::int64_t n = 0;
    auto [unit, ec] = std::from_chars(at, end, n);
    // A number with no unit, as in "90", leaves `unit` at the end, which must be ruled out before
    // the switch reads it.
    if (ec != std::errc() || n > kMaxLifetime || unit == end) return std::nullopt;
    switch (*unit) {
      case 'h': total += n * 3600; break;
      case 'm': total += n * 60; break;
      case 's': total += n; break;
      default: return std::nullopt;
    }
    if (total > kMaxLifetime) return std::nullopt;
    at = unit + 1;
  }
  if (total < 1) return std::nullopt;
  return total;
}

bool hasExpired(const CaptchaOptions& options, std::optional<std::int64_t> created) {
  if (!options.lifetime || !created) return false;
  // The last second is exclusive: made at 100 with a lifetime of 60, a captcha has expired at 160.
  return options.now() - *created >= *options.lifetime;
}

bool answeredTooSoon(const CaptchaOptions& options, std::optional<std::int64_t> created) {
  if (!options.minAnswerTime || !created) return false;
  // Whole seconds can differ by 3 when little more than 2 have passed, so equality is still too
  // soon: with a minimum of 3, made at 100, the first accepted second is 104.
  return options.now() - *created <= *options.minAnswerTime;
}

bool sameSecret(std::string_view given, std::string_view secret) {
  // Digests have one length whatever the texts', so the comparison looks at
  // as many bytes for a guess of any length; CRYPTO_memcmp reads them all.
  std::array<unsigned char, EVP_MAX_MD_SIZE> a{}, b{};
  unsigned int aSize = 0, bSize = 0;
  const bool hashed =
      EVP_Digest(given.data(), given.size(), a.data(), &aSize, EVP_sha256(), nullptr) == 1 &&
      EVP_Digest(secret.data(), secret.size(), b.data(), &bSize, EVP_sha256(), nullptr) == 1;
  const bool same = hashed && aSize == bSize && CRYPTO_memcmp(a.data(), b.data(), aSize) == 0;
  // A digest of the secret stands in for it here: it goes too.
  OPENSSL_cleanse(a.data(), a.size());
  OPENSSL_cleanse(b.data(), b.size());
  // An unset secret matches nothing, not even an empty guess.
  return same && !secret.empty();
}

// Overwrites the characters in place through a call the compiler will not drop; the string keeps
// its length.
void wipeSecret(std::string& text) { OPENSSL_cleanse(text.data(), text.size()); }

}  // namespace tessaly
