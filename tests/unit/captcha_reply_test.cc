// The captcha reply's JSON: the members each setting adds, in their order.
#include <string>

#include <gtest/gtest.h>

#include "http/captcha_handlers.h"

namespace tessaly {
namespace {

TEST(CaptchaReply, TellsTheAnswerWindowAfterTheWorkOnlyForTheSettingsThatAreOn) {
  const Captcha captcha{"c1", {"a.png", "b.png"}, "leopard", ""};
  const std::string head = R"({"id":"c1","imgs":["a.png","b.png"],"question":"leopard","date":"")";
  const WorkAsked work{"5a17", 18};
  struct Case {
    const char* what;
    std::optional<std::int64_t> minAnswerTime, lifetime;
    const WorkAsked* work;
    std::string tail;
  };
  const Case cases[] = {
      {"no setting", std::nullopt, std::nullopt, nullptr, "}"},
      {"work alone", std::nullopt, std::nullopt, &work, R"(,"pow":{"salt":"5a17","bits":18}})"},
      // Ages are whole seconds: only more than one of them is sure to be past "1s".
      {"a minimum answer time", 1, std::nullopt, nullptr, R"(,"earliestAnswerMs":2000})"},
      {"a lifetime", std::nullopt, 600, nullptr, R"(,"expiresIn":600})"},
      {"both, after the work", 10, 90, &work,
       R"(,"pow":{"salt":"5a17","bits":18},"earliestAnswerMs":11000,"expiresIn":90})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CaptchaOptions options;
    options.minAnswerTime = c.minAnswerTime;
    options.lifetime = c.lifetime;
    EXPECT_EQ(captchaJson(captcha, c.work, answerWindow(options)), head + c.tail);
  }
}

}  // namespace
}  // namespace tessaly
