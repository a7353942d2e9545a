// The one place that talks to espeak-ng: synchronous synthesis into a buffer through its callback.
#include "adapters/speech.h"

#include <string>

#include <espeak-ng/speak_lib.h>

namespace tessaly {
namespace {

// espeak-ng calls this with each run of samples while espeak_Synth runs;
// the buffer travels in the events' user data. A null `wav` ends the text.
int collectSamples(short* wav, int count, espeak_EVENT* events) {
  auto* out = static_cast<std::vector<std::int16_t>*>(events->user_data);
  if (wav != nullptr && count > 0 && out != nullptr) out->insert(out->end(), wav, wav + count);
  return 0;  // go on
}

}  // namespace

Error SpeechSynthesizer::open(std::unique_ptr<SpeechSynthesizer>& out) {
  // Synchronous: espeak_Synth returns once every sample went to the
  // callback. espeakINITIALIZE_DONT_EXIT: a missing data folder is an error
  // returned, not the end of the process.
  int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 200, nullptr, espeakINITIALIZE_DONT_EXIT);
  if (rate <= 0) return Error::Of("espeak-ng could not start (its data folder is missing?)");
  espeak_SetSynthCallback(collectSamples);
  if (espeak_SetVoiceByName("en") != EE_OK) {
    espeak_Terminate();
    return Error::Of("espeak-ng has no English voice");
  }
  out.reset(new SpeechSynthesizer(rate));
  return Error();
}

SpeechSynthesizer::~SpeechSynthesizer() { espeak_Terminate(); }

Error SpeechSynthesizer::speak(std::string_view ssml, const Voice& voice,
                               std::vector<std::int16_t>& samples) {
  std::lock_guard lock(mu_);
  // Loading a voice reads its files: only when it changes.
  if (voice.name != voiceName_) {
    if (espeak_SetVoiceByName(voice.name.c_str()) != EE_OK) {
      voiceName_.clear();  // whichever espeak-ng kept, set again next time
      return Error::Of("espeak-ng has no voice \"" + voice.name + "\"");
    }
    voiceName_ = voice.name;
  }
  espeak_SetParameter(espeakRATE, voice.wordsPerMinute, 0);
  espeak_SetParameter(espeakPITCH, voice.pitch, 0);
  const std::string text(ssml);  // espeak-ng reads up to a terminating zero
  espeak_ERROR result = espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0,
                                     espeakCHARS_UTF8 | espeakSSML, nullptr, &samples);
  if (result != EE_OK)
    return Error::Of("espeak-ng could not speak (error " + std::to_string(result) + ")");
  return Error();
}

}  // namespace tessaly
