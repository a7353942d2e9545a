// Form bodies decoded field by field.
#include "http/form_body.h"

#include <optional>
#include <vector>

namespace tessaly {
namespace {

// Splits a form body at "&" and "=" through views and decodes names and wanted values.
// readFormBody decodes each name into a scratch string, looks it up among the caller's fields and
// has decodeInto write the value into the match. queryField reuses it with a single field. A
// broken escape met while decoding ends the reading, and fields filled before it keep their
// values.
std::optional<int> hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// Decodes `raw` onto the end of `out`; false at a broken escape.
bool decodeInto(std::string_view raw, std::string& out) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '+') {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else {
      // Both digits must lie inside raw: "%4" fails as 2 >= 2, while "%41" passes as 2 < 3 and
      // gives 4 * 16 + 1 = 65, "A".
      if (i + 2 >= raw.size()) return false;
      const std::optional<int> high = hexDigit(raw[i + 1]);
      const std::optional<int> low = hexDigit(raw[i + 2]);
      if (!high || !low) return false;
      out += static_cast<char>(*high * 16 + *low);
      i += 2;
    }
  }
  return true;
}

}  // namespace

Error readFormBody(std::string_view body, std::span<const FormField> fields) {
  std::vector<bool> seen(fields.size(), false);
  std::string name;
  while (!body.empty()) {
    const std::size_t end = body.find('&');
    const std::string_view pair = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    if (pair.empty()) continue;
    // The split comes before decoding, so an escaped "%3D" or "%26" stays part of its name or
    // value.
    const std::size_t eq = pair.find('=');
    name.clear();
    if (!decodeInto(pair.substr(0, eq), name)) return Error::Of("form: broken % escape in a name");
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (seen[i] || fields[i].key != name) continue;
      seen[i] = true;
      // Cleared only once its name turns up: a field the body lacks keeps what the caller put
      // there.
      fields[i].text->clear();
      if (!decodeInto(value, *fields[i].text)) {
        return Error::Of("form: broken % escape in the value of a field");
      }
      break;
    }
  }
  return Error();
}

std::string queryField(std::string_view target, std::string_view name) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string value;
  const FormField fields[] = {FormField{.key = name, .text = &value}};
  // A failed decode may leave the start of the value behind, so an empty string is returned in its
  // place.
  if (readFormBody(target.substr(q + 1), fields)) return {};
  return value;
}

}  // namespace tessaly
