// A picture captcha as GET /captcha handed it out, answered from its stored solution.
#ifndef TESSALY_TESTS_SUPPORT_STORED_ANSWER_H_
#define TESSALY_TESTS_SUPPORT_STORED_ANSWER_H_

#include <string>

#include "store/store.h"

namespace tessaly::testing {

// A captcha's identifier and the work it asks for (bits 0: none).
struct TakenCaptcha {
  std::string id, salt;
  int bits = 0;
};

// The captcha of a GET /captcha reply's body; empty fields for what it lacks.
TakenCaptcha takenCaptcha(const std::string& body);

// The body of POST /answer to `t`: the selection its solution in
// `solutions` makes (right, or else wrong at the first picture) and the
// nonce of the work it asks for. A solution not found fails the test.
std::string storedAnswerBody(const Collection& solutions, const TakenCaptcha& t, bool right = true);

}  // namespace tessaly::testing

#endif  // TESSALY_TESTS_SUPPORT_STORED_ANSWER_H_
