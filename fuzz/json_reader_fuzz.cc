// Fuzzes the JSON binder with the answer's and the configuration files' fields.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/json_reader.h"
#include "base/utf8.h"
#include "fuzz_check.h"

namespace tessaly::fuzz {
namespace {

// Values no reading stores, to tell a stored field from an untouched one.
const std::string kUnsetText = "unset \xff";
const std::vector<std::int64_t> kUnsetList{-7, 7};

bool isSyntaxError(const Error& e) {
  return e && (e.text().starts_with("json: syntax error") ||
               e.text() == "json: unexpected end of input");
}

bool isValidUtf8(std::string_view s) {
  while (!s.empty()) {
    Utf8CodePoint cp = decodeUtf8(s);
    if (!cp.valid) return false;
    s.remove_prefix(cp.length);
  }
  return true;
}

// The bound fields of one reading: the answer's "captchaid" and
// "selection", or the configuration files' string keys.
struct Bound {
  std::vector<std::string> texts;
  std::vector<std::int64_t> list = kUnsetList;
  Error error;

  bool operator==(const Bound& o) const {
    return texts == o.texts && list == o.list &&
           static_cast<bool>(error) == static_cast<bool>(o.error) && error.text() == o.error.text();
  }
};

Bound readAnswer(std::string_view text, JsonTrailing trailing) {
  Bound b;
  b.texts.assign(1, kUnsetText);
  const std::array fields{JsonField{.key = "captchaid", .text = &b.texts[0]},
                          JsonField{.key = "selection", .integers = &b.list}};
  b.error = readJsonObject(text, fields, trailing);
  return b;
}

Bound readServerConfig(std::string_view text, JsonTrailing trailing) {
  Bound b;
  b.texts.assign(3, kUnsetText);
  const std::array fields{JsonField{.key = "serverIP", .text = &b.texts[0]},
                          JsonField{.key = "serverPort", .text = &b.texts[1]},
                          JsonField{.key = "imgsFolder", .text = &b.texts[2]}};
  b.error = readJsonObject(text, fields, trailing);
  return b;
}

bool nothingStored(const Bound& b) {
  for (const std::string& t : b.texts) {
    if (t != kUnsetText) return false;
  }
  return b.list == kUnsetList;
}

void checkOne(const Bound& b) {
  if (isSyntaxError(b.error))
    require(nothingStored(b), "a field was stored despite a syntax error");
  if (b.error && b.error.text().find("at the top level") != std::string::npos) {
    require(nothingStored(b), "a field was stored from a value that is not an object");
  }
  require(!b.error || b.error.text().starts_with("json: "), "an error text without its prefix");
  for (const std::string& t : b.texts) {
    require(t == kUnsetText || isValidUtf8(t), "a stored text is not valid UTF-8");
  }
}

// Text after the value only matters with kOnlyWhitespace: where that
// reading finds no syntax error, the other must store exactly the same.
void checkPair(const Bound& strict, const Bound& lax) {
  checkOne(strict);
  checkOne(lax);
  if (!isSyntaxError(strict.error)) require(strict == lax, "trailing text changed what was stored");
  if (isSyntaxError(lax.error)) {
    require(isSyntaxError(strict.error), "a syntax error that ignoring trailing text hid");
  }
}

// The listing of the members, which the configuration check reads, must
// not change what is stored, and must agree with it: an object exactly
// when the reading found no syntax or top-level error, each member's field
// one of those asked for, and a field's text stored from a member listed
// as a string.
void checkMembersListed(std::string_view text) {
  const Bound plain = readServerConfig(text, JsonTrailing::kOnlyWhitespace);
  Bound listed;
  listed.texts.assign(3, kUnsetText);
  const std::array fields{JsonField{.key = "serverIP", .text = &listed.texts[0]},
                          JsonField{.key = "serverPort", .text = &listed.texts[1]},
                          JsonField{.key = "imgsFolder", .text = &listed.texts[2]}};
  JsonObjectSeen seen;
  listed.error = readJsonObject(text, fields, JsonTrailing::kOnlyWhitespace, &seen);
  require(listed == plain, "listing the members changed what was stored");
  require(seen.error.text() == listed.error.text(), "the seen error is not the one returned");
  const bool refusedAtTop =
      listed.error && listed.error.text().find("at the top level") != std::string::npos;
  if (isSyntaxError(listed.error) || refusedAtTop) {
    require(!seen.object && seen.members.empty(), "members listed from a value that is no object");
  }
  std::array<bool, 3> fromString{};
  for (const JsonMember& m : seen.members) {
    require(!m.value.empty(), "a member listed without its value's kind");
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (m.field == fields[i].key && m.value == "string") fromString[i] = true;
    }
    require(m.field.empty() || m.field == "serverIP" || m.field == "serverPort" ||
                m.field == "imgsFolder",
            "a member listed with a field nobody asked for");
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    require(listed.texts[i] == kUnsetText || fromString[i], "a text stored from no string member");
  }
}

}  // namespace
}  // namespace tessaly::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaly;
  using namespace tessaly::fuzz;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkPair(readAnswer(text, JsonTrailing::kOnlyWhitespace),
            readAnswer(text, JsonTrailing::kIgnored));
  checkPair(readServerConfig(text, JsonTrailing::kOnlyWhitespace),
            readServerConfig(text, JsonTrailing::kIgnored));
  checkMembersListed(text);
  return 0;
}
