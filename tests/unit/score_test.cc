// The score of a pass: from the elements of its record, and back to them.
#include "captcha/score.h"

#include <gtest/gtest.h>

namespace tessaly {
namespace {

Document record(std::vector<std::pair<std::string, std::string>> texts) {
  Document d;
  d.elements.emplace_back("id", Value::Text("c"));
  for (auto& [k, v] : texts) d.elements.emplace_back(k, Value::Text(v));
  return d;
}

TEST(PassScore, EachReasonCountsAgainstThePassAsDocumented) {
  using R = std::vector<std::string>;
  struct Case {
    const char* what;
    Document pass;
    int tenths;
    R reasons;
  };
  // Made at 1000; a person answering ten seconds later, with the base work.
  const auto person = [](std::vector<std::pair<std::string, std::string>> more = {}) {
    std::vector<std::pair<std::string, std::string>> t{
        {"created", "1000"}, {"answered", "1010"}, {"kind", "pictures"}, {"workbits", "18"},
        {"raisedbits", "0"}, {"volumebits", "0"},  {"failing", "false"}};
    for (auto& [k, v] : more) {
      for (auto& kv : t) {
        if (kv.first == k) kv.second = v;
      }
    }
    return record(t);
  };
  const Case cases[] = {
      {"a person", person(), 10, {}},
      {"answered three seconds after", person({{"answered", "1003"}}), 10, {}},
      {"two seconds after", person({{"answered", "1002"}}), 7, {"fast-answer"}},
      {"in the second it was made", person({{"answered", "1000"}}), 7, {"fast-answer"}},
      {"a clock set back: no speed told", person({{"answered", "990"}}), 10, {}},
      {"one bit of volume", person({{"volumebits", "1"}}), 9, {"high-volume"}},
      {"four bits of volume", person({{"volumebits", "4"}}), 6, {"high-volume"}},
      {"twelve bits of volume count as four", person({{"volumebits", "12"}}), 6, {"high-volume"}},
      {"failing", person({{"failing", "true"}}), 7, {"recent-failures"}},
      {"issued raised", person({{"raisedbits", "4"}, {"workbits", "22"}}), 9, {"raised-work"}},
      {"audio", person({{"kind", "audio"}}), 9, {"audio"}},
      {"a volume bot: fast, heavy, raised",
       person({{"answered", "1002"}, {"volumebits", "6"}, {"raisedbits", "6"}}),
       2,
       {"fast-answer", "high-volume", "raised-work"}},
      {"everything at once stops at 0",
       person({{"answered", "1001"},
               {"volumebits", "8"},
               {"failing", "true"},
               {"raisedbits", "4"},
               {"kind", "audio"}}),
       0,
       {"fast-answer", "high-volume", "recent-failures", "raised-work", "audio"}},
      // Records without the facts (before they were kept, or without the
      // work) count against no one.
      {"only an identifier", record({}), 10, {}},
      {"only the making", record({{"created", "1000"}}), 10, {}},
      {"unreadable facts", person({{"answered", "soon"}, {"volumebits", "-1"}}), 10, {}},
      {"volume bits past any count", person({{"volumebits", "99"}}), 10, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PassScore s = scorePass(readPassFacts(c.pass));
    EXPECT_EQ(s.tenths, c.tenths);
    EXPECT_EQ(s.reasons, c.reasons);
  }
}

TEST(PassScore, TheFactsReadBackAsTheyWereWritten) {
  const PassFacts cases[] = {
      {.answered = 1002, .audio = true},
      {.answered = 1010, .workBits = 22, .raisedBits = 4, .volumeBits = 3, .failing = true},
      {.workBits = 18},
      {.answered = 1004, .host = "shop.example"},
  };
  for (const PassFacts& f : cases) {
    Document d = record({{"created", "1000"}});
    appendPassFacts(f, d);
    SCOPED_TRACE(d.elements.size());
    const PassFacts back = readPassFacts(d);
    EXPECT_EQ(back.created, 1000);
    EXPECT_EQ(back.answered, f.answered);
    EXPECT_EQ(back.audio, f.audio);
    EXPECT_EQ(back.workBits, f.workBits);
    EXPECT_EQ(back.raisedBits, f.raisedBits);
    EXPECT_EQ(back.volumeBits, f.volumeBits);
    EXPECT_EQ(back.failing, f.failing);
    EXPECT_EQ(back.host, f.host);
    EXPECT_EQ(d.elements.front().first, "id") << "the existing fields are kept first";
  }
}

TEST(PassScore, ScoresAreJsonNumbersInTenths) {
  EXPECT_EQ(scoreNumber(0), "0");
  EXPECT_EQ(scoreNumber(3), "0.3");
  EXPECT_EQ(scoreNumber(10), "1");
}

}  // namespace
}  // namespace tessaly
