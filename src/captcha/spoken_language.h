// The languages audio captchas are spoken in: a page's language tag to an espeak-ng voice and
// prompt.
#ifndef TESSALY_CAPTCHA_SPOKEN_LANGUAGE_H_
#define TESSALY_CAPTCHA_SPOKEN_LANGUAGE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaly {

// How a recording in one language is spoken. espeak-ng reads digits as
// that language's words for them in each of these voices.
struct SpokenLanguage {
  std::string_view tag;    // the primary subtag, lower case: "en", "de", "zh"
  std::string_view voice;  // the espeak-ng voice the digits are spoken in
  // The words said before the digits (audioHardening), and the voice
  // that reads them where that differs from `voice` (Chinese: the prompt
  // in pinyin, which espeak-ng reads better than characters).
  std::string_view prompt;
  std::string_view promptVoice;
};

// The language asked for by `requested`, a language tag such as "de",
// "pt-BR" or "zh-Hant": its primary subtag, when it is one of the table's.
// English for everything else: no tag, a tag of another language, and any
// text that is not a short tag (letters, digits and "-", at most 35
// characters), so that what reaches espeak-ng is always the table's own.
const SpokenLanguage& spokenLanguage(std::string_view requested);

// The voices a hardened recording draws its main voice and its babble
// from: kSpokenVoiceCount of them (`index` modulo that), each as espeak-ng
// names it; with `forPrompt`, the same variant of the prompt's voice. For
// English the accents and variants it always used; for other languages
// the language's voice with espeak-ng's variants (+m1 … +f5), which
// combine with any language.
inline constexpr std::size_t kSpokenVoiceCount = 8;
std::string spokenVoice(const SpokenLanguage& language, std::size_t index, bool forPrompt = false);

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_SPOKEN_LANGUAGE_H_
