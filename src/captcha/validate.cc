// Answer validation, position by position.
#include "captcha/validate.h"

#include "base/error.h"

namespace tessaly {

bool judgeSelection(const CaptchaSol& sol, const std::vector<std::int64_t>& selection) {
  bool solved = true;
  // Every position is examined, whatever the earlier ones gave.
  for (size_t k = 0; k < sol.ImgsSolution.size(); ++k) {
    if (k >= selection.size()) {
      solved = false;
      continue;
    }
    std::int64_t want = sol.ImgsSolution[k] == sol.Question ? 1 : 0;
    solved = solved && selection[k] == want;
  }
  return solved;
}

bool validateCaptcha(const CaptchaEngine& engine, const CaptchaAnswer& answer) {
  CaptchaSol sol;
  if (Error err = findRecord(engine.solutions, "id", answer.CaptchaId, sol)) {
    check(err);
    return false;
  }
  return judgeSelection(sol, answer.Selection);
}

}  // namespace tessaly
