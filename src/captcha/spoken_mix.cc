// Each digit spoken on its own, laid out with pauses, babble of other voices mixed under them.
#include "captcha/spoken_mix.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

namespace tessaly {
namespace {

// The recording's own voice is one of the language's kSpokenVoiceCount
// (captcha/spoken_language.h), drawn per recording; the babble speaks in
// the others. Distinct accents and variants differ in timbre and pitch
// range, so that a listener tells the main voice from the babble by how it
// sounds as well as by its level.

// Pauses, in milliseconds, and the voice's range: each digit gets a speed
// and a pitch of its own around the recording's, within bounds a listener
// follows easily; a recogniser gets no steady voice to settle on.
constexpr int kLeadMinMs = 100, kLeadMaxMs = 250;
constexpr int kAfterPromptMinMs = 300, kAfterPromptMaxMs = 550;
constexpr int kGapMinMs = 250, kGapMaxMs = 550;
constexpr int kTailMinMs = 150, kTailMaxMs = 350;
constexpr int kRateMin = 160, kRateMax = 185, kRateSwing = 20;
constexpr int kPitchMin = 35, kPitchMax = 65, kPitchSwing = 20;
constexpr int kPromptRate = 185;
// Babble digits per spoken digit, in tenths: about one and a half of them
// for each, so that most pauses hold one.
constexpr int kBabblePerDigitTenths = 15;
// The hiss under it all, as a share of full scale.
constexpr double kHissMin = 0.005, kHissMax = 0.015;
// Samples quieter than this are espeak-ng's silence before and after a word.
constexpr float kSilence = 64;
// The mixed peak, as a share of full scale.
constexpr double kPeak = 0.89;

int between(std::mt19937_64& rng, int low, int high) {
  return std::uniform_int_distribution<int>(low, high)(rng);
}

std::size_t samplesOf(int ms, int sampleRate) {
  return static_cast<std::size_t>(static_cast<long long>(ms) * sampleRate / 1000);
}

// `text` spoken in `voice`, without the silence espeak-ng puts before and
// after it.
Error spoken(SpeechSynthesizer& speech, const std::string& text, const Voice& voice,
             std::vector<float>& out) {
  std::vector<std::int16_t> raw;
  if (Error err = speech.speak(text, voice, raw)) return err;
  auto loud = [](std::int16_t s) { return std::abs(static_cast<float>(s)) > kSilence; };
  auto first = std::find_if(raw.begin(), raw.end(), loud);
  auto last = std::find_if(raw.rbegin(), raw.rend(), loud).base();
  out.assign(first, first < last ? last : first);
  if (out.empty()) return Error::Of("espeak-ng spoke \"" + text + "\" as silence");
  return Error();
}

void append(std::vector<float>& track, const std::vector<float>& part) {
  track.insert(track.end(), part.begin(), part.end());
}

}  // namespace

double speechRms(const std::vector<float>& samples, std::size_t begin, std::size_t end) {
  end = std::min(end, samples.size());
  constexpr std::size_t kWindow = 220;  // 10 ms at 22,050 Hz
  std::vector<double> energy;
  for (std::size_t at = begin; at < end; at += kWindow) {
    double sum = 0;
    for (std::size_t i = at; i < std::min(end, at + kWindow); ++i)
      sum += double{samples[i]} * samples[i];
    energy.push_back(sum / static_cast<double>(std::min(end, at + kWindow) - at));
  }
  if (energy.empty()) return 0;
  const double floor = *std::max_element(energy.begin(), energy.end()) / 100;
  double sum = 0;
  int counted = 0;
  for (double e : energy) {
    if (e > floor) {
      sum += e;
      ++counted;
    }
  }
  return counted == 0 ? 0 : std::sqrt(sum / counted);
}

Error speakAmongBabble(SpeechSynthesizer& speech, std::string_view digits, std::uint64_t seed,
                       SpokenTracks& tracks, double babbleBelowDb, const SpokenLanguage& language) {
  std::mt19937_64 rng(seed);
  const int rate = speech.sampleRate();
  const std::size_t mainVoice = static_cast<std::size_t>(between(rng, 0, kSpokenVoiceCount - 1));
  const int baseRate = between(rng, kRateMin, kRateMax);
  const int basePitch = between(rng, kPitchMin, kPitchMax);
  tracks = SpokenTracks{};
  std::vector<float>& voice = tracks.voice;
  std::vector<float> part;

  voice.assign(samplesOf(between(rng, kLeadMinMs, kLeadMaxMs), rate), 0.0f);
  const Voice promptVoice{.wordsPerMinute = kPromptRate,
                          .pitch = basePitch,
                          .name = spokenVoice(language, mainVoice, true)};
  if (Error err = spoken(speech, std::string(language.prompt), promptVoice, part)) return err;
  tracks.prompt = {voice.size(), voice.size() + part.size()};
  append(voice, part);
  voice.resize(voice.size() + samplesOf(between(rng, kAfterPromptMinMs, kAfterPromptMaxMs), rate));

  for (std::size_t i = 0; i < digits.size(); ++i) {
    const Voice digitVoice{
        .wordsPerMinute = std::clamp(baseRate + between(rng, -kRateSwing, kRateSwing), 80, 450),
        .pitch = std::clamp(basePitch + between(rng, -kPitchSwing, kPitchSwing), 0, 100),
        .name = spokenVoice(language, mainVoice)};
    if (Error err = spoken(speech, std::string(1, digits[i]), digitVoice, part)) return err;
    tracks.digits.emplace_back(voice.size(), voice.size() + part.size());
    append(voice, part);
    const bool last = i + 1 == digits.size();
    voice.resize(voice.size() + samplesOf(last ? between(rng, kTailMinMs, kTailMaxMs)
                                               : between(rng, kGapMinMs, kGapMaxMs),
                                          rate));
  }

  // The babble: random digits in the other voices at random places from
  // the end of the prompt on, each scaled to its level below the digits'.
  double digitsRms = 0;
  for (const auto& [begin, end] : tracks.digits) digitsRms += speechRms(voice, begin, end);
  digitsRms /= static_cast<double>(std::max<std::size_t>(1, tracks.digits.size()));
  const double babbleRms = digitsRms * std::pow(10.0, -babbleBelowDb / 20);
  tracks.babble.assign(voice.size(), 0.0f);
  const int babbleCount = static_cast<int>((digits.size() * kBabblePerDigitTenths + 5) / 10);
  for (int b = 0; b < babbleCount; ++b) {
    std::size_t other = static_cast<std::size_t>(between(rng, 0, kSpokenVoiceCount - 2));
    if (other >= mainVoice) ++other;
    const Voice babbleVoice{.wordsPerMinute = between(rng, kRateMin, kRateMax + kRateSwing),
                            .pitch = between(rng, 0, 100),
                            .name = spokenVoice(language, other)};
    if (Error err = spoken(speech, std::string(1, static_cast<char>('0' + between(rng, 0, 9))),
                           babbleVoice, part))
      return err;
    const std::size_t from = tracks.prompt.second;
    if (part.size() + from >= voice.size()) continue;
    const std::size_t at =
        from + static_cast<std::size_t>(std::uniform_int_distribution<std::size_t>(
                   0, voice.size() - part.size() - from)(rng));
    const double partRms = speechRms(part, 0, part.size());
    const float gain = partRms > 0 ? static_cast<float>(babbleRms / partRms) : 0.0f;
    for (std::size_t i = 0; i < part.size(); ++i) tracks.babble[at + i] += part[i] * gain;
  }
  return Error();
}

void mixTracks(const SpokenTracks& tracks, std::uint64_t seed, std::vector<std::int16_t>& samples) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<float> mixed(tracks.voice.size());
  float peak = 1;
  for (std::size_t i = 0; i < mixed.size(); ++i) {
    mixed[i] = tracks.voice[i] + (i < tracks.babble.size() ? tracks.babble[i] : 0.0f);
    peak = std::max(peak, std::abs(mixed[i]));
  }
  const float scale = static_cast<float>(kPeak * 32767) / peak;
  const float hiss =
      static_cast<float>(std::uniform_real_distribution<double>(kHissMin, kHissMax)(rng) * 32767);
  samples.reserve(samples.size() + mixed.size());
  for (float m : mixed) {
    const float s = m * scale + hiss * unit(rng);
    samples.push_back(static_cast<std::int16_t>(std::clamp(s, -32768.0f, 32767.0f)));
  }
}

Error renderAmongBabble(SpeechSynthesizer& speech, std::string_view digits, std::uint64_t seed,
                        std::vector<std::int16_t>& samples, double babbleBelowDb,
                        const SpokenLanguage& language) {
  SpokenTracks tracks;
  if (Error err = speakAmongBabble(speech, digits, seed, tracks, babbleBelowDb, language))
    return err;
  // The noise's own seed: another stream than the layout's.
  mixTracks(tracks, std::mt19937_64(seed)() ^ seed, samples);
  return Error();
}

}  // namespace tessaly
