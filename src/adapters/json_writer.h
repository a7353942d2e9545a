// Pieces of JSON text for the reply bodies: strings and lists of strings.
#ifndef TESSALY_ADAPTERS_JSON_WRITER_H_
#define TESSALY_ADAPTERS_JSON_WRITER_H_

#include <string>
#include <string_view>
#include <vector>

namespace tessaly {

// Appends `s` to `out` as a quoted JSON string. Escaped: quotation mark and
// backslash as \" and \\; line feed, carriage return and tab as \n, \r, \t;
// every other byte below 0x20 and "<", ">", "&" as \u00XX in lower-case hex;
// U+2028 and U+2029 as \u2028 and \u2029; each byte that is not part of a
// valid UTF-8 sequence as \ufffd. Everything else, DEL included, is copied.
void appendJsonString(std::string& out, std::string_view s);

// Appends `list` as a JSON array of strings, "[" elements joined by "," "]",
// without blanks; a missing list (nullptr) is written as null.
void appendJsonStringArray(std::string& out, const std::vector<std::string>* list);

}  // namespace tessaly

#endif  // TESSALY_ADAPTERS_JSON_WRITER_H_
