// Binding the members of one JSON object to fields the caller owns.
#ifndef TESSALY_ADAPTERS_JSON_READER_H_
#define TESSALY_ADAPTERS_JSON_READER_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessaly {

// The type of a JSON value, as a field saw it last.
enum class JsonKind { kNone, kString, kBool, kNumber, kArray, kObject };

// One member the reader binds. Exactly one of text / integers is set.
struct JsonField {
  std::string_view key;                           // e.g. "captchaid", "serverPort"; ASCII only
  std::string* text = nullptr;                    // a JSON string stores here
  std::vector<std::int64_t>* integers = nullptr;  // a JSON array of integers stores here
  bool* present = nullptr;   // optional: set true when `integers` was assigned from an
                             // array (left unchanged for null)
  JsonKind* kind = nullptr;  // optional: the kind of the member's last non-null value
                             // (left unchanged when it has none)
  bool literals = false;     // with `text`: true, false and numbers store their literal
                             // text as written ("true", "18", "1.5e3"), as a string would
};

// What may follow the value in the text.
enum class JsonTrailing {
  kOnlyWhitespace,  // JSON whitespace only; anything else is a syntax error
  kIgnored,         // never examined, whatever it is
};

// Reads one JSON value from `text` into `fields`. Returns the first error met
// (syntax, or the first type error in text order). The rules:
//  - Syntax is checked over the whole value first: on a syntax error, an
//    empty or blank text, or a text that ends inside the value, nothing is
//    stored.
//  - A top-level null stores nothing and is no error; any other value that is
//    not an object stores nothing and is a type error.
//  - A member's key selects the field whose key equals it byte for byte, else
//    the first field whose key equals it under Unicode simple case folding
//    ("SELECTION", "ſelection" with U+017F). Other members are skipped.
//  - text: a string is stored with escapes resolved and each byte that is not
//    valid UTF-8 replaced by U+FFFD; null leaves the field; with `literals`,
//    true, false and a number are stored as their literal; any other value
//    is a type error and leaves the field.
//  - integers: an array replaces the list, one entry per element: an integer
//    literal (no fraction, no exponent) within int64 range is stored, null is
//    0, anything else is a type error and stored as 0. A null leaves the list;
//    any other value is a type error and leaves the list.
//  - Members apply in text order, so of repeated keys the last one wins, and
//    reading goes on after a type error, storing what fits.
// A type error's text names the field and the refused value's kind, with
// the literal of a number; string contents are never shown.
Error readJsonObject(std::string_view text, std::span<const JsonField> fields,
                     JsonTrailing trailing);

// One member of the top-level object as the reader met it: the key as
// written, the key of the field it selected by the rules above (empty for
// none), and its value's kind as error texts show it ("string", "null",
// "true", "number 8080", "array", "object").
struct JsonMember {
  std::string key;
  std::string field;
  std::string value;
};
// What the text held: whether it was one JSON object (with nothing but
// white space after it when asked for), and its members in text order.
struct JsonObjectSeen {
  bool object = false;
  std::vector<JsonMember> members;
  Error error;  // what readJsonObject returned
};
// The same as above, and what the text held into `seen`.
Error readJsonObject(std::string_view text, std::span<const JsonField> fields,
                     JsonTrailing trailing, JsonObjectSeen* seen);

}  // namespace tessaly

#endif  // TESSALY_ADAPTERS_JSON_READER_H_
