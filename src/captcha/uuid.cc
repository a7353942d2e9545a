// Identifiers for captchas and public picture names.
#include "captcha/uuid.h"

#include <algorithm>

#include "adapters/process.h"

namespace tessaly {

Error generateUUID(std::string& id) {
  static const std::vector<std::string> kArgv{"uuidgen"};
  CommandOutput output;
  Error err = runCommand(kArgv, output);
  id = std::move(output.out);
  std::erase(id, '\n');
  if (err) return err;
  if (id.empty()) return Error::Of("uuidgen: printed no identifier");
  return Error();
}

}  // namespace tessaly
