// Reading the captcha settings from the server configuration.
#include "captcha/options.h"

#include <algorithm>
#include <chrono>

#include "base/log.h"

namespace tessaly {
namespace {

constexpr std::int64_t kMaxLifetime = 366LL * 24 * 3600;

// "true" or "false"; "" is off; anything else is logged and off.
bool readSwitch(const std::string& value, const char* key) {
  if (value.empty() || value == "false") return false;
  if (value == "true") return true;
  logPrint(std::string("serverConfig.json: \"") + key + "\" is \"" + value +
           "\", not \"true\" or \"false\"; " + key + " stays off");
  return false;
}

}  // namespace

std::int64_t CaptchaOptions::systemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const CaptchaOptions& defaultCaptchaOptions() {
  static const CaptchaOptions options;
  return options;
}

std::optional<std::int64_t> parseLifetime(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t total = 0;
  size_t i = 0;
  while (i < text.size()) {
    std::int64_t n = 0;
    size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      n = n * 10 + (text[i] - '0');
      if (n > kMaxLifetime) return std::nullopt;
      ++i;
    }
    if (i == start || i == text.size()) return std::nullopt;
    switch (text[i++]) {
      case 'h': total += n * 3600; break;
      case 'm': total += n * 60; break;
      case 's': total += n; break;
      default: return std::nullopt;
    }
    if (total > kMaxLifetime) return std::nullopt;
  }
  if (total < 1) return std::nullopt;
  return total;
}

CaptchaOptions readCaptchaOptions(const ServerConfig& config) {
  CaptchaOptions o;
  for (const std::string& key : config.NotText) {
    logPrint("serverConfig.json: \"" + key + "\" is not a string; " + key + " stays off");
  }
  o.answerOnce = readSwitch(config.AnswerOnce, "answerOnce");
  o.perturbPictures = readSwitch(config.PerturbPictures, "perturbPictures");
  if (!config.CaptchaLifetime.empty()) {
    o.lifetime = parseLifetime(config.CaptchaLifetime);
    if (!o.lifetime) {
      logPrint("serverConfig.json: \"captchaLifetime\" is \"" + config.CaptchaLifetime +
               "\", not a duration such as \"90s\", \"10m\" or \"1h\"; captchas do not expire");
    }
  }
  o.siteSecret = config.SiteSecret;
  if (o.answerOnce || o.lifetime || !o.siteSecret.empty() || o.perturbPictures) {
    std::string line = "captcha settings:";
    if (o.answerOnce) line += " answerOnce";
    if (o.lifetime) line += " captchaLifetime=" + std::to_string(*o.lifetime) + "s";
    if (!o.siteSecret.empty()) line += " siteSecret=(set)";
    if (o.perturbPictures) line += " perturbPictures";
    logPrint(line);
  }
  return o;
}

bool hasExpired(const CaptchaOptions& options, std::optional<std::int64_t> created) {
  if (!options.lifetime || !created) return false;
  return options.now() - *created >= *options.lifetime;
}

bool sameSecret(std::string_view given, std::string_view secret) {
  // Every byte of the longer text is looked at whatever the others hold.
  size_t n = std::max(given.size(), secret.size());
  unsigned char diff = given.size() == secret.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    unsigned char b = i < secret.size() ? static_cast<unsigned char>(secret[i]) : 0;
    diff |= static_cast<unsigned char>(a ^ b);
  }
  volatile unsigned char result = diff;
  return result == 0;
}

std::string maskSecret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 5)) {
    text.replace(pos, secret.size(), "xxxxx");
  }
  return text;
}

}  // namespace tessaly
