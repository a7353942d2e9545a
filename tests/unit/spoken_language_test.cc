// The spoken languages' table: which voice and prompt a page's language tag gets, and what is
// refused.
#include "captcha/spoken_language.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace tessaly {
namespace {

TEST(SpokenLanguage, ATagSpeaksItsLanguageAndAnythingElseEnglish) {
  struct Case {
    std::string requested;
    const char* tag;
    const char* voice;
  };
  const Case cases[] = {
      {"", "en", "en"},
      {"en", "en", "en"},
      {"en-GB", "en", "en"},
      {"de", "de", "de"},
      {"DE-at", "de", "de"},
      {"fr-CA", "fr", "fr"},
      {"es-419", "es", "es"},
      {"it", "it", "it"},
      {"pt-BR", "pt", "pt"},
      {"nl-BE", "nl", "nl"},
      {"pl", "pl", "pl"},
      {"sv-SE", "sv", "sv"},
      {"ja-JP", "ja", "ja"},
      {"zh", "zh", "cmn"},
      {"zh-Hant-TW", "zh", "cmn"},
      // Languages without a prompt of the table's, and what is no tag at all.
      {"fi", "en", "en"},
      {"cmn", "en", "en"},
      {"xx-YY", "en", "en"},
      {"-de", "en", "en"},
      {"de_DE", "en", "en"},
      {"de+f3", "en", "en"},
      {"de;", "en", "en"},
      {"de\"/>", "en", "en"},
      {"../de", "en", "en"},
      {"de%20", "en", "en"},
      {std::string("de\0", 3), "en", "en"},
      {"d\xc3\xa9", "en", "en"},
      {"de-" + std::string(33, 'a'), "en", "en"},
      {"de-" + std::string(32, 'a'), "de", "de"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    const SpokenLanguage& language = spokenLanguage(c.requested);
    EXPECT_EQ(language.tag, c.tag);
    EXPECT_EQ(language.voice, c.voice);
    EXPECT_FALSE(language.prompt.empty());
  }
}

TEST(SpokenLanguage, EnglishKeepsItsAccentsAndOtherLanguagesGetVariantsOfTheirOwnVoice) {
  struct Case {
    const char* tag;
    std::size_t index;
    bool forPrompt;
    const char* voice;
  };
  const Case cases[] = {
      {"en", 0, false, "en-us+m3"},
      {"en", 2, true, "en-gb-scotland+m1"},
      {"en", 7, false, "en-us-nyc+f3"},
      {"de", 0, false, "de+m3"},
      {"de", 1, true, "de+f2"},
      {"ja", 5, false, "ja+f5"},
      {"zh", 3, false, "cmn+f4"},
      {"zh", 3, true, "cmn-latn-pinyin+f4"},
      {"fr", kSpokenVoiceCount, false, "fr+m3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + " " + std::to_string(c.index));
    EXPECT_EQ(spokenVoice(spokenLanguage(c.tag), c.index, c.forPrompt), c.voice);
  }
  for (const char* tag : {"en", "de", "zh"}) {
    SCOPED_TRACE(tag);
    std::set<std::string> voices;
    for (std::size_t i = 0; i < kSpokenVoiceCount; ++i)
      voices.insert(spokenVoice(spokenLanguage(tag), i));
    EXPECT_EQ(voices.size(), kSpokenVoiceCount) << "the babble never speaks in the main voice";
  }
}

}  // namespace
}  // namespace tessaly
