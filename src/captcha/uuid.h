// Fresh identifiers from the external command uuidgen.
#ifndef TESSALY_CAPTCHA_UUID_H_
#define TESSALY_CAPTCHA_UUID_H_

#include <string>

#include "app/error.h"

namespace tessaly {

// Runs `uuidgen` and sets `id` to what it printed with every "\n" removed
// (nothing else is removed). Fails with the launcher's error, or when the
// command printed nothing else; `id` then holds whatever was printed.
Error generateUUID(std::string& id);

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_UUID_H_
