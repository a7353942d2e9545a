// The table of spoken languages and the check that keeps outside text away from espeak-ng.
#include "captcha/spoken_language.h"

#include <algorithm>
#include <array>

namespace tessaly {
namespace {

// Longer than any language tag a browser sends.
constexpr std::size_t kLongestTag = 35;

// English first: the language of a recording that asks for none. The
// prompts say what the widget's audio question says in each language;
// the Japanese one in kana, which espeak-ng reads (it has no readings for
// kanji), the Chinese one in numbered pinyin.
constexpr std::array<SpokenLanguage, 11> kLanguages = {{
    {"en", "en", "Type the digits you hear.", "en"},
    {"de", "de", "Geben Sie die Ziffern ein, die Sie hören.", "de"},
    {"fr", "fr", "Tapez les chiffres que vous entendez.", "fr"},
    {"es", "es", "Escriba los dígitos que oiga.", "es"},
    {"it", "it", "Scrivi le cifre che senti.", "it"},
    {"pt", "pt", "Digite os algarismos que você ouvir.", "pt"},
    {"nl", "nl", "Typ de cijfers die u hoort.", "nl"},
    {"pl", "pl", "Wpisz cyfry, które słyszysz.", "pl"},
    {"sv", "sv", "Skriv siffrorna du hör.", "sv"},
    {"ja", "ja", "きこえた すうじを にゅうりょく してください。", "ja"},
    {"zh", "cmn", "qing3 shu1ru4 nin2 ting1dao4 de5 shu4zi4.", "cmn-latn-pinyin"},
}};

// English recordings keep the accents they always had: distinct accents
// and variants differ in timbre, pitch range and accent, so that a
// listener tells the main voice from the babble by how it sounds.
constexpr std::array<const char*, kSpokenVoiceCount> kEnglishVoices = {
    "en-us+m3", "en+f2", "en-gb-scotland+m1", "en-029+f4",
    "en-us+m7", "en+f5", "en-gb-x-rp+m2",     "en-us-nyc+f3",
};
// For the other languages: one voice, these variants of it.
constexpr std::array<const char*, kSpokenVoiceCount> kVariants = {
    "+m3", "+f2", "+m1", "+f4", "+m7", "+f5", "+m2", "+f3",
};

bool isTag(std::string_view s) {
  return !s.empty() && s.size() <= kLongestTag && s.front() != '-' &&
         std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-';
         });
}

}  // namespace

const SpokenLanguage& spokenLanguage(std::string_view requested) {
  if (!isTag(requested)) return kLanguages.front();
  std::string primary(requested.substr(0, requested.find('-')));
  for (char& c : primary) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const SpokenLanguage& language : kLanguages) {
    if (language.tag == primary) return language;
  }
  return kLanguages.front();
}

std::string spokenVoice(const SpokenLanguage& language, std::size_t index, bool forPrompt) {
  index %= kSpokenVoiceCount;
  if (language.tag == "en") return kEnglishVoices[index];
  return std::string(forPrompt ? language.promptVoice : language.voice) + kVariants[index];
}

}  // namespace tessaly
