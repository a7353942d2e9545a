// Recordings that speech recognisers misread: a spoken prompt, digits in varied voices, babble
// under them.
#ifndef TESSALY_CAPTCHA_SPOKEN_MIX_H_
#define TESSALY_CAPTCHA_SPOKEN_MIX_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/speech.h"
#include "base/error.h"
#include "captcha/spoken_language.h"

namespace tessaly {

// How far below the main voice the babble is mixed, in decibels of RMS.
inline constexpr double kBabbleBelowDb = 10.0;

// The parts of a recording before they are mixed, at the synthesizer's
// sample rate, as samples of full scale 32767.
struct SpokenTracks {
  // The prompt, then each digit in the recording's voice at a speed and
  // pitch of its own, with random pauses around them.
  std::vector<float> voice;
  // Other voices saying random digits at random places, some over the
  // digits and some in the pauses, each scaled to kBabbleBelowDb (or the
  // level asked for) below the main voice's RMS. As long as `voice`.
  std::vector<float> babble;
  // Where the prompt is in `voice`, and where each digit is: [begin, end).
  std::pair<std::size_t, std::size_t> prompt;
  std::vector<std::pair<std::size_t, std::size_t>> digits;
};

// Speaks `language`'s prompt and then `digits` in one of its several
// espeak-ng voices (spokenVoice), drawn from `seed`, and babble of its
// other voices under them. Every draw comes from `seed` (espeak-ng's
// samples also depend on what the process spoke before). Replaces `tracks`.
Error speakAmongBabble(SpeechSynthesizer& speech, std::string_view digits, std::uint64_t seed,
                       SpokenTracks& tracks, double babbleBelowDb = kBabbleBelowDb,
                       const SpokenLanguage& language = spokenLanguage("en"));

// The tracks mixed with a faint hiss, scaled to a peak below full scale,
// appended to `samples`; the noise is drawn from `seed`.
void mixTracks(const SpokenTracks& tracks, std::uint64_t seed, std::vector<std::int16_t>& samples);

// speakAmongBabble and mixTracks in one: the WAV's samples, appended.
Error renderAmongBabble(SpeechSynthesizer& speech, std::string_view digits, std::uint64_t seed,
                        std::vector<std::int16_t>& samples, double babbleBelowDb = kBabbleBelowDb,
                        const SpokenLanguage& language = spokenLanguage("en"));

// The RMS of `samples` over [begin, end), counting only the samples of
// windows of 10 ms that are louder than a hundredth of the loudest window
// there: the level of the speech, not of the pauses between words.
double speechRms(const std::vector<float>& samples, std::size_t begin, std::size_t end);

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_SPOKEN_MIX_H_
