// Identifiers for captchas and public picture names.
#include "captcha/uuid.h"

#include <algorithm>
#include <chrono>

#include "adapters/process.h"

namespace tessaly {
namespace {

// uuidgen answers in a few milliseconds with 37 bytes; these only stop a
// broken or replaced command from holding a request or filling memory.
constexpr RunLimits kUuidgenLimits{std::chrono::seconds(5), 4096};

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool isUuidText(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !isHexDigit(text[i])) return false;
  }
  return true;
}

Error generateUUID(std::string& id) {
  static const std::vector<std::string> kArgv{"uuidgen"};
  CommandOutput output;
  Error err = runCommand(kArgv, output, kUuidgenLimits);
  id = std::move(output.out);
  std::erase(id, '\n');
  if (err) return err;
  if (id.empty()) return Error::Of("uuidgen: printed no identifier");
  if (!isUuidText(id)) return Error::Of("uuidgen: printed something other than one UUID");
  return Error();
}

}  // namespace tessaly
