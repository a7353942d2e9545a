// Fresh identifiers: the external command uuidgen, behind a source tests can replace.
#ifndef TESSALY_CAPTCHA_UUID_H_
#define TESSALY_CAPTCHA_UUID_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// `count` runs of `uuidgen`, all started before any is awaited, under the
// same limits; `ids` gets what each printed, treated as generateUUID
// treats it. Fails with the error of the first run (in order) that
// generateUUID would fail with, or when two runs printed the same text.
Error generateUUIDs(std::size_t count, std::vector<std::string>& ids);

// Where captcha identifiers and public picture names come from.
class IdSource {
 public:
  virtual ~IdSource() = default;
  // Sets `id` to a fresh identifier, or fails.
  virtual Error newId(std::string& id) = 0;
  // Sets `ids` to `count` fresh identifiers, or fails. By default one
  // newId after the other, stopping at the first failure.
  virtual Error newIds(std::size_t count, std::vector<std::string>& ids);
};

// The service's default source: one run of uuidgen per identifier, a
// batch's runs side by side.
class UuidgenIdSource : public IdSource {
 public:
  Error newId(std::string& id) override { return generateUUID(id); }
  Error newIds(std::size_t count, std::vector<std::string>& ids) override {
    return generateUUIDs(count, ids);
  }
};

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_UUID_H_
