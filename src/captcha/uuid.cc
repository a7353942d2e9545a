// Identifiers for captchas and public picture names.
#include "captcha/uuid.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "adapters/process.h"
#include "base/ascii.h"

namespace tessaly {
namespace {

const std::vector<std::string> kArgv{"uuidgen"};

// uuidgen answers in a few milliseconds with 37 bytes; these only stop a
// broken or replaced command from holding a request or filling memory.
constexpr RunLimits kUuidgenLimits{std::chrono::seconds(5), 4096};

// What one run of uuidgen gave: `err` from the launcher, `output` what it printed.
Error takeUUID(Error err, CommandOutput& output, std::string& id) {
  id = std::move(output.out);
  std::erase(id, '\n');
  if (err) return err;
  if (id.empty()) return Error::Of("uuidgen: printed no identifier");
  if (!isUuidText(id)) return Error::Of("uuidgen: printed something other than one UUID");
  return Error();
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
  CommandOutput output;
  Error err = runCommand(kArgv, output, kUuidgenLimits);
  return takeUUID(std::move(err), output, id);
}

Error generateUUIDs(std::size_t count, std::vector<std::string>& ids) {
  std::vector<CommandOutput> outputs;
  std::vector<Error> errors = runCommands(kArgv, count, outputs, kUuidgenLimits);
  ids.assign(count, std::string());
  Error first;
  for (std::size_t i = 0; i < count; ++i) {
    Error err = takeUUID(std::move(errors[i]), outputs[i], ids[i]);
    if (err && !first) first = std::move(err);
  }
  if (first) return first;
  // A command that prints a constant would name two pictures alike.
  if (std::set<std::string>(ids.begin(), ids.end()).size() != ids.size()) {
    return Error::Of("uuidgen: printed the same identifier twice");
  }
  return Error();
}

Error IdSource::newIds(std::size_t count, std::vector<std::string>& ids) {
  ids.assign(count, std::string());
  for (std::string& id : ids) {
    if (Error err = newId(id)) return err;
  }
  return Error();
}

}  // namespace tessaly
