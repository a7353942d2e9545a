// Version 4 UUIDs from getrandom, one system call per batch.
#include "captcha/internal_ids.h"

#include <cstring>

#include "base/system_random.h"

namespace tessaly {

std::string formatUuidV4(std::array<std::uint8_t, 16> random) {
  // Byte 6 keeps its low four bits and byte 8 its low six, so 122 of the 128 bits stay random:
  // 0xFF becomes 0x4F in byte 6 and 0xBF in byte 8.
  random[6] = static_cast<std::uint8_t>((random[6] & 0x0F) | 0x40);
  random[8] = static_cast<std::uint8_t>((random[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < random.size(); ++i) {
    // A dash goes before each of these bytes; 32 digits and 4 dashes fill the 36 characters
    // reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[random[i] >> 4];
    text += kHex[random[i] & 0x0F];
  }
  return text;
}

Error InternalIdSource::newId(std::string& id) {
  std::vector<std::string> ids;
  Error err = newIds(1, ids);
  // newIds sizes the list before it draws, so front() exists even on failure, and id is then left
  // empty.
  id = std::move(ids.front());
  return err;
}

Error InternalIdSource::newIds(std::size_t count, std::vector<std::string>& ids) {
  ids.assign(count, std::string());
  std::vector<std::uint8_t> random(count * 16);
  if (Error err = fillSystemRandom(random.data(), random.size())) return err;
  for (std::size_t i = 0; i < count; ++i) {
    std::array<std::uint8_t, 16> one;
    std::memcpy(one.data(), random.data() + i * 16, one.size());
    ids[i] = formatUuidV4(one);
  }
  return Error();
}

}  // namespace tessaly
