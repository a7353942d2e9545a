// Fuzzes the content-type sniffer: only the first 512 bytes count, and the result fits a header.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "adapters/mime_sniff.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tessaly::fuzz::require;
  constexpr std::size_t kExamined = 512;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string type = tessaly::sniffContentType(body);

  require(!type.empty(), "an empty content type");
  for (char c : type)
    require(c >= 0x20 && c < 0x7f, "a content type with a control or non-ASCII byte");

  const std::string_view head = body.substr(0, kExamined);
  require(tessaly::sniffContentType(head) == type, "bytes past the first 512 changed the type");
  // The same head with other bytes after it: here the input's own bytes reversed.
  if (body.size() >= kExamined) {
    std::string other(head);
    other.append(body.rbegin(), body.rend());
    require(tessaly::sniffContentType(other) == type, "a different tail changed the type");
  }
  return 0;
}
