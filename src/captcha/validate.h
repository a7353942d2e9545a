// Judging a client's answer against the stored solution.
#ifndef TESSALY_CAPTCHA_VALIDATE_H_
#define TESSALY_CAPTCHA_VALIDATE_H_

#include "captcha/records.h"

namespace tessaly {

// True when a solution is stored under answer.CaptchaId and, at every
// position of it, the selection holds exactly 1 for a picture of the
// question's category and exactly 0 for any other. A selection shorter
// than the solution is wrong; entries beyond it are ignored. A failed
// look-up ("not found" included) goes through `check` and judges false.
bool validateCaptcha(const CaptchaAnswer& answer);

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_VALIDATE_H_
