// Tests for JSON string and array writing.
#include "adapters/json_writer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessaly {
namespace {

using namespace std::string_literals;

// Checks the exact text that the JSON writer appends to a string. One table pairs raw bytes with
// the quoted result, covering escapes, UTF-8 that passes through and invalid bytes that are
// replaced. The other tests check that earlier output is kept and that lists are written with
// separators, with null for a missing list.
struct EscapeCase {
  const char* name;
  // The NUL row needs a std::string built with the `s` suffix; from a plain literal it would be
  // empty.
  std::string in;
  std::string out;  // the written JSON text, quotes included
};

TEST(JsonWriterTest, EscapesExactlyTheTableRows) {
  // Some literals are split, as in "a\x80" "b", because a hex escape takes in every hex digit
  // after it and would swallow the b.
  const EscapeCase cases[] = {
      {"empty", "", R"("")"},
      {"plain", "leopard", R"("leopard")"},
      {"quotation mark", "a\"b", R"("a\"b")"},
      {"backslash", "a\\b", R"("a\\b")"},
      {"line feed", "\n", R"("\n")"},
      {"carriage return", "\r", R"("\r")"},
      {"tab", "\t", R"("\t")"},
      {"nul", "\0"s, R"("\u0000")"},
      {"start of heading", "\x01", R"("\u0001")"},
      {"backspace", "\b", R"("\u0008")"},
      {"vertical tab", "\v", R"("\u000b")"},
      {"form feed", "\f", R"("\u000c")"},
      {"escape", "\x1B", R"("\u001b")"},
      {"unit separator", "\x1F", R"("\u001f")"},
      {"less-than", "<", R"("\u003c")"},
      {"greater-than", ">", R"("\u003e")"},
      {"ampersand", "&", R"("\u0026")"},
      {"markup", "<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"line separator",
       "a\xE2\x80\xA8"
       "b",
       R"("a\u2028b")"},
      {"paragraph separator", "\xE2\x80\xA9", R"("\u2029")"},
      {"blank, slash and apostrophe", " /'", R"(" /'")"},
      {"delete", "\x7F", "\"\x7F\""},
      {"two-byte", "caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"three-byte", "\xE2\x82\xAC", "\"\xE2\x82\xAC\""},
      {"four-byte emoji", "\xF0\x9F\x90\x86", "\"\xF0\x9F\x90\x86\""},
      {"replacement character itself", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
      {"lone continuation byte",
       "a\x80"
       "b",
       R"("a\ufffdb")"},
      {"overlong nul", "\xC0\x80", R"("\ufffd\ufffd")"},
      {"overlong three-byte slash", "\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},
      {"truncated at the end", "\xE2\x82", R"("\ufffd\ufffd")"},
      {"truncated before ascii",
       "\xE2\x82"
       "A",
       R"("\ufffd\ufffdA")"},
      {"truncated before a valid sequence", "\xF0\x9F\xC3\xA9", "\"\\ufffd\\ufffd\xC3\xA9\""},
      {"surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"never-valid byte", "\xFF", R"("\ufffd")"},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Must be new for each row, because the writer appends and never clears.
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonWriterTest, AppendsAfterWhatIsThere) {
  std::string out = "{\"id\":";
  appendJsonString(out, "x");
  // The unescaped start stays as it was, and no brace is added: closing the object is left to the
  // caller.
  EXPECT_EQ(out, R"({"id":"x")");
}

TEST(JsonWriterTest, WritesStringArraysAndNullForAMissingList) {
  struct ArrayCase {
    const char* name;
    const std::vector<std::string>* list;
    std::string out;
  };
  const std::vector<std::string> empty;
  const std::vector<std::string> one{"a.png"};
  // The empty string must appear as `""` between its commas, and the last element shows that list
  // elements are escaped too.
  const std::vector<std::string> several{"a", "", "b\"<"};
  // The rows point at the vectors above, which must therefore outlive the table.
  const ArrayCase cases[] = {
      {"missing", nullptr, "null"},
      {"empty", &empty, "[]"},
      {"one", &one, R"(["a.png"])"},
      {"several, escaped", &several, R"(["a","","b\"\u003c"])"},
  };
  for (const ArrayCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    appendJsonStringArray(out, c.list);
    EXPECT_EQ(out, c.out);
  }
}

}  // namespace
}  // namespace tessaly
