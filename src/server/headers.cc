// Ordered header fields with case-insensitive names.
#include "server/headers.h"

#include <algorithm>

#include "base/ascii.h"

namespace tessaly {

bool headerNameEqual(std::string_view a, std::string_view b) {
  // Checked first because the loop reads b by a's length.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  // Removal comes first, while name is still intact, so a replaced field moves to the end of the
  // order.
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return headerNameEqual(f.first, name); });
}

const std::string* Headers::get(std::string_view name) const {
  for (const Field& f : fields_) {
    // The pointer refers into fields_ and holds only until the fields next change.
    if (headerNameEqual(f.first, name)) return &f.second;
  }
  return nullptr;
}

}  // namespace tessaly
