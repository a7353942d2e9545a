// Identifiers for captchas and public picture names.
#include "captcha/uuid.h"

#include <algorithm>

#include "adapters/process.h"

namespace tessaly {

namespace {

const std::vector<std::string> kArgv{"uuidgen"};

// What one run of uuidgen gave: `err` from the launcher, `output` what it printed.
Error takeUUID(Error err, CommandOutput& output, std::string& id) {
  id = std::move(output.out);
  std::erase(id, '\n');
  if (err) return err;
  if (id.empty()) return Error::Of("uuidgen: printed no identifier");
  return Error();
}

}  // namespace

Error generateUUID(std::string& id) {
  CommandOutput output;
  Error err = runCommand(kArgv, output);
  return takeUUID(std::move(err), output, id);
}

Error generateUUIDs(std::size_t count, std::vector<std::string>& ids) {
  std::vector<CommandOutput> outputs;
  std::vector<Error> errors = runCommands(kArgv, count, outputs);
  ids.assign(count, std::string());
  Error first;
  for (std::size_t i = 0; i < count; ++i) {
    Error err = takeUUID(std::move(errors[i]), outputs[i], ids[i]);
    if (err && !first) first = std::move(err);
  }
  return first;
}

Error IdSource::newIds(std::size_t count, std::vector<std::string>& ids) {
  ids.assign(count, std::string());
  for (std::string& id : ids) {
    if (Error err = newId(id)) return err;
  }
  return Error();
}

}  // namespace tessaly
