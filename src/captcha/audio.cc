// Making, storing and rendering audio captchas.
#include "captcha/audio.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

#include "adapters/wav.h"
#include "base/error.h"
#include "base/system_random.h"
#include "captcha/spoken_mix.h"
#include "store/store.h"

namespace tessaly {
namespace {

// The pauses and the voice vary within these bounds, so that no two
// renderings line up and a recogniser cannot cut the digits at fixed
// places; all stay easy for a person to follow.
constexpr int kLeadMinMs = 150, kLeadMaxMs = 700;
constexpr int kGapMinMs = 250, kGapMaxMs = 1100;
constexpr int kWordsPerMinuteMin = 140, kWordsPerMinuteMax = 185;
constexpr int kPitchMin = 25, kPitchMax = 75;
// Noise levels as a share of full scale: a hiss under every sample and a
// slow rumble, each at a random level.
constexpr double kHissMin = 0.02, kHissMax = 0.05;
constexpr double kRumbleMin = 0.02, kRumbleMax = 0.06;

// `count` decimal digits, each uniform: bytes of 250 and over are drawn again.
Error randomDigits(int count, std::string& digits) {
  digits.clear();
  while (static_cast<int>(digits.size()) < count) {
    unsigned char bytes[16];
    if (Error err = fillSystemRandom(bytes, sizeof bytes)) return err;
    for (unsigned char b : bytes) {
      if (b < 250 && static_cast<int>(digits.size()) < count)
        digits += static_cast<char>('0' + b % 10);
    }
  }
  return Error();
}

// From kFewestHardDigits to kMostHardDigits, each as likely: bytes of 255
// are drawn again.
Error hardDigitCount(int& count) {
  constexpr int kChoices = kMostHardDigits - kFewestHardDigits + 1;
  for (;;) {
    std::uint8_t b = 0;
    if (Error err = fillSystemRandom(&b, 1)) return err;
    if (b < 256 / kChoices * kChoices) {
      count = kFewestHardDigits + b % kChoices;
      return Error();
    }
  }
}

int between(std::mt19937_64& rng, int low, int high) {
  return std::uniform_int_distribution<int>(low, high)(rng);
}

}  // namespace

GeneratedAudio generateAudioCaptcha(const CaptchaEngine& engine, const SpokenLanguage& language,
                                    std::string_view site) {
  GeneratedAudio made;
  std::vector<std::string> ids;
  Error err = engine.ids.newIds(2, ids);
  int count = kAudioDigits;
  if (!err && engine.options.audioHardening) err = hardDigitCount(count);
  if (!err) err = randomDigits(count, made.captcha.Digits);
  if (!err) {
    made.captcha.Id = ids[0];
    made.captcha.Audio = ids[1] + ".wav";
    made.captcha.Lang = std::string(language.tag);
    Document record = toDocument(made.captcha);
    if (!site.empty()) record.elements.emplace_back("site", Value::Text(std::string(site)));
    err = engine.audio.store->insert(engine.audio.name, {record});
    if (engine.expiring != nullptr && engine.options.lifetime) {
      engine.expiring->note(made.captcha.Id, engine.options.now());
    }
  }
  if (err) {
    check(err);
    return GeneratedAudio{};
  }
  made.outcome = CaptchaOutcome::kMade;
  return made;
}

Error renderDigits(SpeechSynthesizer& speech, std::string_view digits, std::uint64_t seed,
                   std::vector<std::int16_t>& samples, const SpokenLanguage& language) {
  std::mt19937_64 rng(seed);
  std::string ssml =
      "<speak><break time=\"" + std::to_string(between(rng, kLeadMinMs, kLeadMaxMs)) + "ms\"/>";
  for (char d : digits) {
    ssml += d;
    ssml += "<break time=\"" + std::to_string(between(rng, kGapMinMs, kGapMaxMs)) + "ms\"/>";
  }
  ssml += "</speak>";
  Voice voice{.wordsPerMinute = between(rng, kWordsPerMinuteMin, kWordsPerMinuteMax),
              .pitch = between(rng, kPitchMin, kPitchMax),
              .name = std::string(language.voice)};
  const std::size_t start = samples.size();
  if (Error err = speech.speak(ssml, voice, samples)) return err;

  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const double hiss = std::uniform_real_distribution<double>(kHissMin, kHissMax)(rng) * 32767;
  const double rumble = std::uniform_real_distribution<double>(kRumbleMin, kRumbleMax)(rng) * 32767;
  const double gain = std::uniform_real_distribution<double>(0.75, 1.0)(rng);
  // The rumble is white noise through a one-pole low-pass filter, scaled
  // back up to its level.
  const double smoothing = 0.995;
  double low = 0;
  for (std::size_t i = start; i < samples.size(); ++i) {
    low = smoothing * low + (1 - smoothing) * unit(rng);
    double mixed = samples[i] * gain + hiss * unit(rng) + rumble * low * 10;
    samples[i] = static_cast<std::int16_t>(std::clamp(mixed, -32768.0, 32767.0));
  }
  return Error();
}

AudioOutcome serveAudio(const CaptchaEngine& engine, const std::string& name, SharedBytes& wav) {
  if (engine.speech == nullptr || engine.recordings == nullptr || engine.audio.store == nullptr)
    return AudioOutcome::kNotFound;
  Document doc;
  if (Error err = engine.audio.store->findOne(engine.audio.name, "audio", name, doc)) {
    if (!err.notFound()) {
      check(err);
      return AudioOutcome::kFailed;
    }
    return AudioOutcome::kNotFound;
  }
  AudioCaptcha captcha;
  if (Error err = fromDocument(doc, captcha)) {
    check(err);
    return AudioOutcome::kFailed;
  }
  if (hasExpired(engine.options, doc.created)) return AudioOutcome::kNotFound;
  // The stored tag went through spokenLanguage when the captcha was made;
  // looked up again, a record written by hand still speaks only the table's voices.
  const SpokenLanguage& language = spokenLanguage(captcha.Lang);
  // Rendered at the first fetch this instance serves; the next ones get
  // the same bytes, so that fetching again tells a bot nothing new.
  const auto render = [&]() -> SharedBytes {
    std::uint64_t seed = 0;
    std::vector<std::int16_t> samples;
    Error err = fillSystemRandom(reinterpret_cast<std::uint8_t*>(&seed), sizeof seed);
    if (!err) {
      err = engine.options.audioHardening
                ? renderAmongBabble(*engine.speech, captcha.Digits, seed, samples, kBabbleBelowDb,
                                    language)
                : renderDigits(*engine.speech, captcha.Digits, seed, samples, language);
    }
    if (err) {
      check(err);
      return nullptr;
    }
    return std::make_shared<const std::string>(wavFile(samples, engine.speech->sampleRate()));
  };
  switch (engine.recordings->serve(name, render, wav)) {
    case AudioRecordings::Outcome::kServed: return AudioOutcome::kServed;
    case AudioRecordings::Outcome::kSpent: return AudioOutcome::kNotFound;
    case AudioRecordings::Outcome::kBusy: return AudioOutcome::kBusy;
    case AudioRecordings::Outcome::kFailed: break;
  }
  return AudioOutcome::kFailed;
}

std::optional<std::string> spokenDigits(std::string_view spoken) {
  std::string digits;
  for (char c : spoken) {
    if (c >= '0' && c <= '9') {
      digits += c;
    } else if (c != ' ' && c != '\t' && c != '-' && c != '.' && c != ',' && c != '/' && c != '_') {
      return std::nullopt;
    }
  }
  return digits;
}

}  // namespace tessaly
