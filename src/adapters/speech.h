// Speech from espeak-ng, linked in-process: text in, 16-bit mono samples out.
#ifndef TESSALY_ADAPTERS_SPEECH_H_
#define TESSALY_ADAPTERS_SPEECH_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessaly {

// How a text is to be spoken.
struct Voice {
  int wordsPerMinute = 175;  // espeak-ng takes 80 to 450
  int pitch = 50;            // 0 to 100
  // An espeak-ng voice: a language, optionally with "+" and a variant
  // ("en-us+f3", "en-gb-scotland+m2").
  std::string name = "en";
};

// espeak-ng keeps one state for the whole process: make one synthesizer
// at start-up and hand it down. It speaks one text at a time; concurrent
// calls wait for each other.
class SpeechSynthesizer {
 public:
  // Loads espeak-ng's data and an English voice; an error saying why when
  // it cannot.
  static Error open(std::unique_ptr<SpeechSynthesizer>& out);
  ~SpeechSynthesizer();
  SpeechSynthesizer(const SpeechSynthesizer&) = delete;
  SpeechSynthesizer& operator=(const SpeechSynthesizer&) = delete;

  int sampleRate() const { return sampleRate_; }

  // Speaks `ssml` (SSML, UTF-8: <speak>, <break time="…ms"/>) in `voice`,
  // appending the samples to `samples`; an error when espeak-ng has no
  // voice of that name.
  Error speak(std::string_view ssml, const Voice& voice, std::vector<std::int16_t>& samples);

 private:
  explicit SpeechSynthesizer(int sampleRate) : sampleRate_(sampleRate) {}

  const int sampleRate_;
  std::mutex mu_;                 // one synthesis at a time
  std::string voiceName_ = "en";  // the voice espeak-ng speaks in; guarded by mu_
};

}  // namespace tessaly

#endif  // TESSALY_ADAPTERS_SPEECH_H_
