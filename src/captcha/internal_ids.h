// Identifiers made in-process: random version 4 UUIDs from the operating system.
#ifndef TESSALY_CAPTCHA_INTERNAL_IDS_H_
#define TESSALY_CAPTCHA_INTERNAL_IDS_H_

#include <array>
#include <cstdint>
#include <string>

#include "captcha/uuid.h"

namespace tessaly {

// The text of the version 4 UUID made from `random`: its version nibble
// set to 4 and its variant bits to 10, as 8-4-4-4-12 lower-case hex digits,
// the form uuidgen prints.
std::string formatUuidV4(std::array<std::uint8_t, 16> random);

// Identifiers from getrandom(2), no process started: for operators who do
// not want a process per identifier. Fails only when the system's random
// source does.
class InternalIdSource : public IdSource {
 public:
  Error newId(std::string& id) override;
  Error newIds(std::size_t count, std::vector<std::string>& ids) override;
};

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_INTERNAL_IDS_H_
