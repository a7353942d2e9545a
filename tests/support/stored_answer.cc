// Reading a handed-out captcha and answering it by its stored solution.
#include "support/stored_answer.h"

#include <regex>

#include <gtest/gtest.h>

#include "captcha/proof_of_work.h"
#include "store/records.h"
#include "support/find_record.h"

namespace tessaly::testing {

// Lets a test answer a captcha without seeing its pictures: the identifier and work are picked out
// of the reply by regex, then the identifier finds the stored solution, from which the answer's
// JSON is built. The salt, when present, is solved for a nonce.
TakenCaptcha takenCaptcha(const std::string& body) {
  TakenCaptcha t;
  std::smatch m;
  if (std::regex_search(body, m, std::regex(R"re("id":"([^"]+)")re"))) t.id = m[1];
  if (std::regex_search(body, m, std::regex(R"re("salt":"([0-9a-f]+)","bits":(\d+))re"))) {
    t.salt = m[1];
    t.bits = std::stoi(m[2]);
  }
  return t;
}

std::string storedAnswerBody(const Collection& solutions, const TakenCaptcha& t, bool right) {
  CaptchaSol sol;
  EXPECT_FALSE(findRecord(solutions, "id", t.id, sol));
  std::string body = R"({"captchaid":")" + t.id + R"(","selection":[)";
  for (std::size_t k = 0; k < sol.ImgsSolution.size(); ++k) {
    const bool asked = sol.ImgsSolution[k] == sol.Question;
    // For a question "cat" over cat, dog, cat, right gives 1,0,1 and wrong gives 0,0,1: only the
    // first mark flips.
    body += std::string(k ? "," : "") + ((asked == (right || k != 0)) ? "1" : "0");
  }
  body += "]";
  if (!t.salt.empty()) body += R"(,"nonce":")" + findNonce(t.salt, t.bits).nonce + "\"";
  return body + "}";
}

}  // namespace tessaly::testing
