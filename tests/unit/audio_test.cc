// Audio captchas' parts: reading a spoken answer, the WAV file, renderings that differ, and the
// hardened recording's prompt, digits and babble.
#include "captcha/audio.h"

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "adapters/speech.h"
#include "adapters/wav.h"
#include "captcha/spoken_language.h"
#include "captcha/spoken_mix.h"

namespace tessaly {
namespace {

TEST(SpokenDigits, KeepsTheDigitsDropsSeparatorsAndRefusesAnythingElse) {
  struct Case {
    const char* spoken;
    // No value means the text was refused, which differs from an empty string: that is text
    // without any digit but with nothing wrong in it.
    std::optional<std::string> digits;
  };
  // A tab or space is dropped, yet a newline refuses the whole answer, and so does a full-width
  // digit, which is several bytes in UTF-8 and none of them an ASCII digit.
  const Case cases[] = {
      {"482917", "482917"},
      {"4 8 2 9 1 7", "482917"},
      {"48-29-17", "482917"},
      {"482.917", "482917"},
      {"48,29/17_", "482917"},
      {"\t482917 ", "482917"},
      {"", ""},
      {"48291a", std::nullopt},
      {"four82917", std::nullopt},
      {"482917\n", std::nullopt},
      {"４82917", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spoken);
    EXPECT_EQ(spokenDigits(c.spoken), c.digits);
  }
}

// Copies the four bytes instead of casting the pointer, so the offset needs no alignment. They are
// taken in the machine's own byte order, so the expected numbers assume a little-endian machine.
// The caller makes sure that four bytes follow the offset.
std::uint32_t read32(const std::string& s, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

TEST(WavFile, HasTheHeaderOfMono16BitPcmAndTheSamplesLittleEndian) {
  // Four samples of two bytes give 8 bytes of data after the 44 of the header. The negative sample
  // and 0x1234 show the sign and the byte order.
  const std::string wav = wavFile({0, 1, -1, 0x1234}, 22050);
  ASSERT_EQ(wav.size(), 44u + 8u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size leaves out the first eight bytes of the file: 52 - 8 = 44, which is 36 + 8.
  EXPECT_EQ(read32(wav, 4), 36u + 8u);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(read32(wav, 16), 16u);
  // Two 16-bit fields read as one number: the lower half is the format, the upper half the channel
  // count.
  EXPECT_EQ(read32(wav, 20), 1u | (1u << 16));  // PCM, one channel
  EXPECT_EQ(read32(wav, 24), 22050u);
  // Bytes a second: 22050 samples of 2 bytes each.
  EXPECT_EQ(read32(wav, 28), 44100u);
  EXPECT_EQ(read32(wav, 32), 2u | (16u << 16));  // frame of 2 bytes, 16 bits
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(read32(wav, 40), 8u);
  // The length is given because the text begins with zero bytes, at which a plain literal would
  // end.
  EXPECT_EQ(wav.substr(44), std::string("\x00\x00\x01\x00\xff\xff\x34\x12", 8));
}

// espeak-ng keeps one state per process: one synthesizer for every test here.
SpeechSynthesizer& speech() {
  // Opened by the first test that asks for it and kept until the process ends, so the tests below
  // share its state, the voice last set included.
  static std::unique_ptr<SpeechSynthesizer> s = [] {
    std::unique_ptr<SpeechSynthesizer> made;
    // An Error converts to true when something failed, hence EXPECT_FALSE for success here and in
    // the tests below. ASSERT_FALSE would not compile in a function that returns a value.
    EXPECT_FALSE(SpeechSynthesizer::open(made));
    return made;
  }();
  return *s;
}

TEST(RenderDigits, EachSeedGivesARenderingOfItsOwnLengthWithNoiseThroughout) {
  std::vector<std::int16_t> a, b, shortOne;
  ASSERT_FALSE(renderDigits(speech(), "482917", 1, a));
  ASSERT_FALSE(renderDigits(speech(), "482917", 2, b));
  ASSERT_FALSE(renderDigits(speech(), "4", 1, shortOne));
  EXPECT_NE(a.size(), b.size()) << "other pauses and another speed";
  const double seconds = static_cast<double>(a.size()) / speech().sampleRate();
  // Six digits and seven pauses within their bounds, at any of the rates.
  EXPECT_GT(seconds, 2.5);
  EXPECT_LT(seconds, 12.0);
  // The same seed with one digit instead of six: the length must follow the digits and not be
  // padded to a fixed size.
  EXPECT_LT(shortOne.size(), a.size() / 2);
  // Noise everywhere: no run of a tenth of a second is silent.
  const std::size_t window = static_cast<std::size_t>(speech().sampleRate() / 10);
  // Steps by whole windows, so a last piece shorter than a tenth of a second is not looked at.
  for (std::size_t at = 0; at + window <= a.size(); at += window) {
    int loudest = 0;
    // Widened to int before taking the absolute value, since 16 bits cannot hold the opposite of
    // -32768.
    for (std::size_t i = at; i < at + window; ++i) loudest = std::max(loudest, std::abs(int{a[i]}));
    ASSERT_GT(loudest, 300) << "silent at sample " << at;
  }
}

// For a ratio of amplitudes, not of powers, hence 20 and not 10: a tenth gives -20 dB, a half
// about -6 dB.
double decibels(double ratio) { return 20 * std::log10(ratio); }

TEST(SpeakAmongBabble, SpeaksThePromptThenEachDigitWithQuieterBabbleAndStaysShort) {
  struct Case {
    const char* digits;
    std::uint64_t seed;
  };
  // Lengths of five to seven digits, with runs of one repeated digit, where a missing pause would
  // join two spans.
  const Case cases[] = {
      {"48291", 1}, {"482917", 2}, {"4829170", 3}, {"0000000", 4}, {"99999", 5}, {"7777777", 6},
  };
  // Held as a double so that the divisions of sample counts below give fractions of a second.
  const double rate = speech().sampleRate();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digits);
    SpokenTracks t;
    ASSERT_FALSE(speakAmongBabble(speech(), c.digits, c.seed, t));
    // Must stop the test on a mismatch, because front() and the loop below rely on the spans being
    // there.
    ASSERT_EQ(t.digits.size(), std::strlen(c.digits)) << "one span per digit";
    ASSERT_EQ(t.babble.size(), t.voice.size());
    // The prompt comes first and is a sentence, longer than any digit.
    EXPECT_GT(t.prompt.first, 0u);
    EXPECT_GT((t.prompt.second - t.prompt.first) / rate, 0.8);
    EXPECT_LE(t.prompt.second, t.digits.front().first);
    EXPECT_GT(speechRms(t.voice, t.prompt.first, t.prompt.second), 1000);
    for (std::size_t i = 0; i < t.digits.size(); ++i) {
      SCOPED_TRACE(i);
      const auto [begin, end] = t.digits[i];
      EXPECT_GT((end - begin) / rate, 0.1) << "a digit spoken, not a click";
      EXPECT_LT((end - begin) / rate, 1.0);
      if (i > 0) {
        EXPECT_GE((begin - t.digits[i - 1].second) / rate, 0.24) << "a pause between";
      }
    }
    // The babble sits kBabbleBelowDb under the digits' voice, wherever it is.
    const double voiceRms = speechRms(t.voice, t.digits.front().first, t.voice.size());
    // Measured from the end of the prompt, because the babble is silent before it and that silence
    // is checked on its own below.
    const double babbleRms = speechRms(t.babble, t.prompt.second, t.babble.size());
    ASSERT_GT(babbleRms, 0) << "babble present";
    // Quieter babble gives a ratio below 1 and so a negative number of decibels, hence the minus
    // sign. The 3 dB leave room for what each seed draws.
    EXPECT_NEAR(decibels(babbleRms / voiceRms), -kBabbleBelowDb, 3.0);
    EXPECT_EQ(speechRms(t.babble, 0, t.prompt.second), 0) << "the prompt stays clear";
    // Seven digits and the prompt fit in eight seconds and a half.
    EXPECT_LT(t.voice.size() / rate, 8.5);
  }
}

// Every language the widget sends: each of its voices (and the prompt's)
// exists in espeak-ng and says every digit, and a hardened and a plain
// recording come out whole.
TEST(SpeakAmongBabble, EveryLanguageSpeaksItsPromptAndEveryDigitInEachOfItsVoices) {
  const double rate = speech().sampleRate();
  for (const char* tag : {"en", "de", "fr", "es", "it", "pt", "nl", "pl", "sv", "ja", "zh"}) {
    SCOPED_TRACE(tag);
    const SpokenLanguage& language = spokenLanguage(tag);
    // Shows that the tag found its own entry, so that a language does not pass by being spoken as
    // another.
    ASSERT_EQ(language.tag, tag);
    for (std::size_t v = 0; v < kSpokenVoiceCount; ++v) {
      SCOPED_TRACE(spokenVoice(language, v));
      std::vector<std::int16_t> prompt, digits;
      ASSERT_FALSE(
          speech().speak(language.prompt, Voice{.name = spokenVoice(language, v, true)}, prompt));
      EXPECT_GT(prompt.size() / rate, 0.8) << "the prompt is a sentence";
      ASSERT_FALSE(speech().speak("<speak>0 1 2 3 4 5 6 7 8 9</speak>",
                                  Voice{.name = spokenVoice(language, v)}, digits));
      // Ten digits in more than two seconds is over 0.2 s each on average, so a voice that skips
      // words or only clicks falls short.
      EXPECT_GT(digits.size() / rate, 2.0) << "ten words, not ten clicks";
    }
    SpokenTracks t;
    // The babble level is the usual one and is written out only because the language comes after
    // it in the argument list.
    ASSERT_FALSE(speakAmongBabble(speech(), "4829170", 3, t, kBabbleBelowDb, language));
    EXPECT_EQ(t.digits.size(), 7u);
    EXPECT_GT((t.prompt.second - t.prompt.first) / rate, 0.8);
    std::vector<std::int16_t> plain;
    ASSERT_FALSE(renderDigits(speech(), "482917", 1, plain, language));
    EXPECT_GT(plain.size() / rate, 2.5);
  }
}

TEST(SpeakAmongBabble, ASeedDrawsTheLayoutAnotherDrawsAnother) {
  SpokenTracks a, again, other;
  ASSERT_FALSE(speakAmongBabble(speech(), "482917", 7, a));
  ASSERT_FALSE(speakAmongBabble(speech(), "482917", 7, again));
  ASSERT_FALSE(speakAmongBabble(speech(), "482917", 8, other));
  // espeak-ng's samples vary a little between calls, its lengths hardly:
  // the same seed puts the prompt and digits within a few milliseconds.
  const long tolerance = speech().sampleRate() / 50;
  for (std::size_t i = 0; i < a.digits.size(); ++i) {
    SCOPED_TRACE(i);
    // The allowance grows with the place, because small differences in length add up along the
    // recording: 20 ms for the first digit, 120 ms for the sixth.
    EXPECT_NEAR(static_cast<long>(a.digits[i].first), static_cast<long>(again.digits[i].first),
                tolerance * static_cast<long>(i + 1));
  }
  // Sums the shifts of all six digits, since one digit alone might start at nearly the same place
  // under both seeds. The sum must pass 120 ms, an average of 20 ms a digit.
  long apart = 0;
  for (std::size_t i = 0; i < a.digits.size(); ++i)
    apart +=
        std::abs(static_cast<long>(a.digits[i].first) - static_cast<long>(other.digits[i].first));
  EXPECT_GT(apart, tolerance * 6) << "another seed, other pauses and voice";
}

TEST(SpeakAmongBabble, TheMixIsLoudWithoutClippingAndNeverSilent) {
  std::vector<std::int16_t> samples;
  ASSERT_FALSE(renderAmongBabble(speech(), "5038261", 11, samples));
  int loudest = 0;
  for (std::int16_t s : samples) loudest = std::max(loudest, std::abs(int{s}));
  // The peak must lie between about 26214 and 31129. A clipped mix would reach full scale, and one
  // that was not scaled up could stay below the lower bound.
  EXPECT_GT(loudest, 32767 * 0.8);
  EXPECT_LT(loudest, 32767 * 0.95) << "scaled below full scale, not clipped";
  const std::size_t window = static_cast<std::size_t>(speech().sampleRate() / 10);
  for (std::size_t at = 0; at + window <= samples.size(); at += window) {
    int most = 0;
    for (std::size_t i = at; i < at + window; ++i) most = std::max(most, std::abs(int{samples[i]}));
    // The floor is lower than the 300 asked of the plain rendering, because a pause here need hold
    // no more than hiss.
    ASSERT_GT(most, 60) << "hiss even in the pauses, at sample " << at;
  }
}

TEST(SpeechSynthesizer, SpeaksInTheVoicesAskedForAndRefusesAnUnknownOne) {
  std::vector<std::int16_t> male, female, after;
  // The part after the plus sign is an espeak-ng variant, which changes the speaker and not the
  // language.
  ASSERT_FALSE(speech().speak("seven", Voice{.name = "en-us+m3"}, male));
  ASSERT_FALSE(speech().speak("seven", Voice{.name = "en+f2"}, female));
  EXPECT_NE(male, female);
  std::vector<std::int16_t> none;
  EXPECT_TRUE(speech().speak("seven", Voice{.name = "xx-nonesuch"}, none));
  // A refused voice must not leave the shared synthesizer unable to speak, or the tests that run
  // after this one would fail too.
  ASSERT_FALSE(speech().speak("seven", Voice{.name = "en+f2"}, after))
      << "set again after a refusal";
  EXPECT_FALSE(after.empty());
}

}  // namespace
}  // namespace tessaly
