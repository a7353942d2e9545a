// Fresh identifiers: the external command uuidgen, behind a source tests can replace.
#ifndef TESSALY_CAPTCHA_UUID_H_
#define TESSALY_CAPTCHA_UUID_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace tessaly {

// Whether `text` is one UUID in its usual text form: 8-4-4-4-12 hex digits
// (either case) separated by "-", nothing before or after.
bool isUuidText(std::string_view text);

// Runs `uuidgen` and sets `id` to what it printed with every "\n" removed
// (nothing else is removed). A run that has not ended after 5 seconds, or
// that writes more than 4096 bytes, is killed and fails. Fails with the
// launcher's error, when the command printed nothing else, or when what is
// left is not one UUID (isUuidText); `id` then holds whatever was printed.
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
