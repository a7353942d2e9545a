// Answer validation, position by position.
#include "captcha/validate.h"

#include "app/error.h"
#include "captcha/store.h"

namespace tessaly {

bool validateCaptcha(const CaptchaAnswer& answer) {
  CaptchaSol sol;
  if (Error err = findRecord(captchaSolCollection, "id", answer.CaptchaId, sol)) {
    check(err);
    return false;
  }
  bool solved = true;
  // Every position is examined, whatever the earlier ones gave.
  for (size_t k = 0; k < sol.ImgsSolution.size(); ++k) {
    if (k >= answer.Selection.size()) {
      solved = false;
      continue;
    }
    std::int64_t want = sol.ImgsSolution[k] == sol.Question ? 1 : 0;
    solved = solved && answer.Selection[k] == want;
  }
  return solved;
}

}  // namespace tessaly
