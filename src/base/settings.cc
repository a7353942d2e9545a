// The clock the captcha settings measure ages by.
#include "base/settings.h"

#include <chrono>

namespace tessaly {

std::int64_t CaptchaOptions::systemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace tessaly
