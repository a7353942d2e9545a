// Fresh identifiers: the external command uuidgen, behind a source tests can replace.
#ifndef TESSALY_CAPTCHA_UUID_H_
#define TESSALY_CAPTCHA_UUID_H_

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"

namespace tessaly {

// Runs `uuidgen` and sets `id` to what it printed with every "\n" removed
// (nothing else is removed). Fails with the launcher's error, or when the
// command printed nothing else; `id` then holds whatever was printed.
Error generateUUID(std::string& id);

// `count` runs of `uuidgen`, all started before any is awaited; `ids` gets
// what each printed, treated as generateUUID treats it. Fails with the
// error of the first run (in order) that generateUUID would fail with.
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
