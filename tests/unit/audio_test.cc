// Audio captchas' parts: reading a spoken answer, the WAV file, and renderings that differ.
#include "captcha/audio.h"

#include <cstring>

#include <gtest/gtest.h>

#include "adapters/speech.h"
#include "adapters/wav.h"

namespace tessaly {
namespace {

TEST(SpokenDigits, KeepsTheDigitsDropsSeparatorsAndRefusesAnythingElse) {
  struct Case {
    const char* spoken;
    std::optional<std::string> digits;
  };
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

std::uint32_t read32(const std::string& s, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

TEST(WavFile, HasTheHeaderOfMono16BitPcmAndTheSamplesLittleEndian) {
  const std::string wav = wavFile({0, 1, -1, 0x1234}, 22050);
  ASSERT_EQ(wav.size(), 44u + 8u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(read32(wav, 4), 36u + 8u);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(read32(wav, 16), 16u);
  EXPECT_EQ(read32(wav, 20), 1u | (1u << 16));  // PCM, one channel
  EXPECT_EQ(read32(wav, 24), 22050u);
  EXPECT_EQ(read32(wav, 28), 44100u);
  EXPECT_EQ(read32(wav, 32), 2u | (16u << 16));  // frame of 2 bytes, 16 bits
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(read32(wav, 40), 8u);
  EXPECT_EQ(wav.substr(44), std::string("\x00\x00\x01\x00\xff\xff\x34\x12", 8));
}

// espeak-ng keeps one state per process: one synthesizer for every test here.
SpeechSynthesizer& speech() {
  static std::unique_ptr<SpeechSynthesizer> s = [] {
    std::unique_ptr<SpeechSynthesizer> made;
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
  EXPECT_LT(shortOne.size(), a.size() / 2);
  // Noise everywhere: no run of a tenth of a second is silent.
  const std::size_t window = static_cast<std::size_t>(speech().sampleRate() / 10);
  for (std::size_t at = 0; at + window <= a.size(); at += window) {
    int loudest = 0;
    for (std::size_t i = at; i < at + window; ++i) loudest = std::max(loudest, std::abs(int{a[i]}));
    ASSERT_GT(loudest, 300) << "silent at sample " << at;
  }
}

}  // namespace
}  // namespace tessaly
