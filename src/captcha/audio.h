// Audio captchas: a few random digits, spoken once with random pauses, voice and noise.
#ifndef TESSALY_CAPTCHA_AUDIO_H_
#define TESSALY_CAPTCHA_AUDIO_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/speech.h"
#include "base/shared_bytes.h"
#include "captcha/engine.h"
#include "captcha/generate.h"
#include "captcha/spoken_language.h"
#include "store/records.h"

namespace tessaly {

// How many digits an audio captcha speaks: kAudioDigits for the plain
// rendering, kFewestHardDigits to kMostHardDigits (each as likely) with
// "audioHardening".
inline constexpr int kAudioDigits = 6;
inline constexpr int kFewestHardDigits = 5, kMostHardDigits = 7;

struct GeneratedAudio {
  CaptchaOutcome outcome = CaptchaOutcome::kFailed;  // never kNoImages
  AudioCaptcha captcha;
};

// Asks engine.ids for two identifiers (the captcha's and its recording's
// public name, which gets ".wav"), draws kAudioDigits digits (or, with
// engine.options.audioHardening, a count from kFewestHardDigits to
// kMostHardDigits) from the system's random source and stores the record in engine.audio, to be
// spoken in `language`; with a lifetime and an expiry queue the captcha is noted there as well.
// Failures go through `check`. With a `site` key the record also holds it
// under "site", so that its pass is that site's.
GeneratedAudio generateAudioCaptcha(const CaptchaEngine& engine,
                                    const SpokenLanguage& language = spokenLanguage("en"),
                                    std::string_view site = {});

enum class AudioOutcome {
  kServed,    // `wav` holds the recording
  kNotFound,  // no such recording, its captcha expired or was answered, or
              // kFetchesPerRecording fetches of it were served
  kBusy,      // kRenderingsAtOnce renderings are under way; nothing counted
  kFailed,    // the store or the voice failed; logged
};

// The recording named `name` (a captcha's "audio") as a WAV file, through
// engine.recordings: rendered at the first fetch this process serves, with
// a voice, pauses and noise of its own (with engine.options.audioHardening,
// a spoken prompt, varied voices and babble: captcha/spoken_mix.h), in the language its record
// names (captcha/spoken_language.h), and the same bytes at its next
// fetches, up to kFetchesPerRecording. espeak-ng's output depends on what
// the process spoke before, so no seed makes a rendering repeatable: a
// fetch served by another instance gets a rendering of the same digits
// that differs, and each instance counts the fetches it serves.
AudioOutcome serveAudio(const CaptchaEngine& engine, const std::string& name, SharedBytes& wav);

// Speaks `digits` one by one in a voice of random speed and pitch, with a
// random pause before, between and after them, and mixes noise of random
// level into it; every draw of its own comes from `seed` (espeak-ng's
// samples also depend on what the process spoke before). The voice is
// `language`'s. Appends to `samples`.
Error renderDigits(SpeechSynthesizer& speech, std::string_view digits, std::uint64_t seed,
                   std::vector<std::int16_t>& samples,
                   const SpokenLanguage& language = spokenLanguage("en"));

// The digits of a spoken answer, with blanks and the separators - . , / _
// taken out; nothing when any other character is in it.
std::optional<std::string> spokenDigits(std::string_view spoken);

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_AUDIO_H_
