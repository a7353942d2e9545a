// Fresh identifiers: the external command uuidgen, behind a source tests can replace.
#ifndef TESSALY_CAPTCHA_UUID_H_
#define TESSALY_CAPTCHA_UUID_H_

#include <string>

#include "base/error.h"

namespace tessaly {

// Runs `uuidgen` and sets `id` to what it printed with every "\n" removed
// (nothing else is removed). Fails with the launcher's error, or when the
// command printed nothing else; `id` then holds whatever was printed.
Error generateUUID(std::string& id);

// Where captcha identifiers and public picture names come from.
class IdSource {
 public:
  virtual ~IdSource() = default;
  // Sets `id` to a fresh identifier, or fails.
  virtual Error newId(std::string& id) = 0;
};

// The service's source: one run of generateUUID per identifier.
class UuidgenIdSource : public IdSource {
 public:
  Error newId(std::string& id) override { return generateUUID(id); }
};

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_UUID_H_
