// Tests for binding one JSON object to fields: configuration files and answer bodies.
#include "adapters/json_reader.h"

#include <array>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessaly {
namespace {

using namespace std::string_literals;

// Feeds JSON texts to readJsonObject and compares both the bound fields and the returned error
// with what is expected. Most inputs are rows of one table: readRecord ties the members of a fresh
// Record to JSON keys, and the loop compares the whole Record as well as the error, so a row also
// shows which members stayed untouched. A second test calls readJsonObject with its own field
// list, to check how keys are matched and what happens to values already there. The rows keep two
// kinds of failure apart: malformed text stores nothing, while a value of the wrong kind is
// reported and the other members are still stored.
constexpr JsonTrailing kWhole = JsonTrailing::kOnlyWhitespace;
// In this mode `{"captchaid":"c"}` followed by a NUL and 0xFF succeeds, whereas kWhole rejects
// `{"ip":"a"} x` at offset 11, counted from 0. A first value that is cut off fails in both modes.
constexpr JsonTrailing kFirst = JsonTrailing::kIgnored;
// Both int64 ends must arrive exactly, and one step beyond either end must become 0 with an error.
// Reading through a double would not do, because a double cannot hold 9223372036854775807.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The configuration keys and the answer keys side by side, plus "token" for
// a key with a "k" in it.
struct Record {
  // Rows set only the members they expect, and the empty defaults stand for the rest. Designated
  // initializers must follow declaration order, so moving a member here breaks the rows that name
  // it.
  std::string ip = {}, database = {}, serverPort = {}, imgsFolder = {}, captchaid = {}, token = {};
  // An element that cannot be stored keeps its place as 0, so `[1,"1",1]` is expected as {1, 0, 1}
  // and later elements do not shift.
  std::vector<std::int64_t> selection = {};
  // Tells an empty list from no list: `[]` sets it, while null, a string or an object in place of
  // the array leaves it false. A null or a number after a stored list does not reset it.
  bool selection_present = false;
  // Compares member by member, so a new member joins the comparison by itself, but PrintTo has to
  // be extended by hand.
  bool operator==(const Record&) const = default;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// Record. Without it a failed comparison would show raw bytes instead of named members.
void PrintTo(const Record& r, std::ostream* os) {
  *os << "{ip=" << testing::PrintToString(r.ip)
      << " database=" << testing::PrintToString(r.database)
      << " serverPort=" << testing::PrintToString(r.serverPort)
      << " imgsFolder=" << testing::PrintToString(r.imgsFolder)
      << " captchaid=" << testing::PrintToString(r.captchaid)
      << " token=" << testing::PrintToString(r.token)
      << " selection=" << testing::PrintToString(r.selection) << " present=" << r.selection_present
      << "}";
}

// Nothing here clears `r`, so a caller that expects defaults must pass a fresh Record. Members may
// have been filled even when an error comes back, so both results need checking.
Error readRecord(std::string_view text, JsonTrailing trailing, Record& r) {
  // The descriptors hold addresses inside `r`: strings are bound through `.text`, the list through
  // `.integers`. Only the list has a presence flag, so a missing string and an empty one look the
  // same in a Record.
  const std::array fields{
      JsonField{.key = "ip", .text = &r.ip},
      JsonField{.key = "database", .text = &r.database},
      JsonField{.key = "serverPort", .text = &r.serverPort},
      JsonField{.key = "imgsFolder", .text = &r.imgsFolder},
      JsonField{.key = "captchaid", .text = &r.captchaid},
      JsonField{.key = "token", .text = &r.token},
      JsonField{.key = "selection", .integers = &r.selection, .present = &r.selection_present},
  };
  return readJsonObject(text, fields, trailing);
}

std::string repeat(std::string_view part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

// A row states the stored members and the error separately because one read can produce both:
// `[1,"x"]` stores {1, 0} and still reports an error.
struct ReadCase {
  const char* name;
  // A std::string can carry NUL bytes, provided the literal has the `s` suffix; a plain literal
  // would end at the first NUL.
  std::string text;
  JsonTrailing trailing;
  Record want;
  const char* error;  // nullptr: no error; else a part of the error's text
};

// Malformed text must leave even the good members before the fault unstored: in
// `{"ip":"a","serverPort":1e+}` ip stays empty. With several type errors only the first is
// reported, so serverPort 8080 hides the later bad element and the false for ip.
TEST(JsonReaderTest, BindsObjectsByTheDecodingRules) {
  // At 100000 levels, a reader that used a call frame per level could run out of stack. The
  // unclosed text must end as an ordinary "unexpected end of input" instead.
  const std::string deep_open = repeat("[", 100000);
  // Every bracket is closed, so this is valid JSON. Under an unknown key it is skipped without
  // error; as a list element it counts as one array, stored as 0.
  const std::string deep_array = deep_open + repeat("]", 100000);
  // This is 10 to the power 399, beyond both int64 and double. It is stored as 0, and the error
  // text must cut the literal short with "..." rather than repeat all 400 digits.
  const std::string digits400 = "1" + std::string(399, '0');
  // Integers are judged by how they are written, not by their value: 1.0 and 1e0 are refused and
  // become 0, while -0 is accepted. Null changes nothing, and repeated keys apply in order, so ip
  // given as "a" and then "b" ends as "b", while imgsFolder given as "f" and then 5 keeps "f" and
  // reports the 5.
  const ReadCase cases[] = {
      // Configuration files: the whole text is one object.
      {"config fields",
       R"({"ip":"127.0.0.1:27017","database":"tessaly"})",
       kWhole,
       {.ip = "127.0.0.1:27017", .database = "tessaly"},
       nullptr},
      {"trailing comma stores nothing",
       R"({"ip":"a","database":"b",})",
       kWhole,
       {},
       "syntax error"},
      {"missing comma stores nothing", R"({"ip":"a" "database":"b"})", kWhole, {}, "offset 10"},
      {"raw tab inside a string", "{\"ip\":\"a\tb\"}", kWhole, {}, "syntax error"},
      {"number for a string",
       R"({"serverPort":8080,"imgsFolder":"imgs"})",
       kWhole,
       {.imgsFolder = "imgs"},
       R"(cannot store number 8080 in "serverPort" (string expected))"},
      {"other kinds for strings",
       R"({"ip":true,"database":["x"],"imgsFolder":{"a":"b"},"serverPort":"80"})",
       kWhole,
       {.serverPort = "80"},
       R"(true in "ip")"},
      {"null leaves a field", R"({"ip":null,"database":"d"})", kWhole, {.database = "d"}, nullptr},
      {"repeated keys apply in order",
       R"({"ip":"a","ip":"b","database":"x","database":null,"imgsFolder":"f","imgsFolder":5})",
       kWhole,
       {.ip = "b", .database = "x", .imgsFolder = "f"},
       "number 5 in \"imgsFolder\""},
      {"keys in other letter cases",
       R"({"IP":"a","Database":"b","SERVERPORT":"80","IMGSFOLDER":"f"})",
       kWhole,
       {.ip = "a", .database = "b", .serverPort = "80", .imgsFolder = "f"},
       nullptr},
      {"extra keys skipped with their values",
       R"({"comment":{"ip":"no","list":[1,{"ip":"no"}]},"ip":"a","serverIP":"0.0.0.0"})",
       kWhole,
       {.ip = "a"},
       nullptr},
      {"escapes resolved",
       R"({"imgsFolder":"C:\\imgs\/x\n\u00e9\ud83d\ude00\"q\"\u0000"})",
       kWhole,
       {.imgsFolder = "C:\\imgs/x\n\xC3\xA9\xF0\x9F\x98\x80\"q\"\0"s},
       nullptr},
      {"escaped key", R"({"\u0069p":"a"})", kWhole, {.ip = "a"}, nullptr},
      {"invalid UTF-8 replaced",
       "{\"ip\":\"a\xFF"
       "b\xC0\x80\"}",
       kWhole,
       {.ip = "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\xEF\xBF\xBD"},
       nullptr},
      {"unpaired surrogate escapes replaced",
       R"({"ip":"\ud800x\uDC00","database":"\ud800\u0041"})",
       kWhole,
       {.ip = "\xEF\xBF\xBDx\xEF\xBF\xBD",
        .database = "\xEF\xBF\xBD"
                    "A"},
       nullptr},
      {"escaped backslash before u", R"({"ip":"\\ud800"})", kWhole, {.ip = "\\ud800"}, nullptr},
      {"text after the value", R"({"ip":"a"} x)", kWhole, {}, "offset 11"},
      {"nul byte after the value", "{\"ip\":\"a\"}\0"s, kWhole, {}, "offset 10"},
      {"whitespace around the value",
       " \t\r\n{\"ip\":\"a\"} \n\t\r ",
       kWhole,
       {.ip = "a"},
       nullptr},
      {"empty file", "", kWhole, {}, "unexpected end of input"},
      {"blank file", "  \n\t", kWhole, {}, "unexpected end of input"},
      {"top-level null", "null", kWhole, {}, nullptr},
      {"top-level string", R"("ip")", kWhole, {}, "string at the top level"},
      {"top-level number", "5", kWhole, {}, "number 5 at the top level"},
      {"top-level false", "false", kWhole, {}, "false at the top level"},
      {"number beyond double range",
       R"({"serverPort":1e999,"ip":"a"})",
       kWhole,
       {.ip = "a"},
       "number 1e999 in \"serverPort\""},
      {"malformed exponent stays a syntax error",
       R"({"ip":"a","serverPort":1e+})",
       kWhole,
       {},
       "syntax error"},

      // Answer bodies: one value, whatever follows it.
      {"answer",
       R"({"captchaid":"c1","selection":[1,0,1,0,0,1]})",
       kFirst,
       {.captchaid = "c1", .selection = {1, 0, 1, 0, 0, 1}, .selection_present = true},
       nullptr},
      {"capitalised keys",
       R"({"CaptchaId":"c","Selection":[1]})",
       kFirst,
       {.captchaid = "c", .selection = {1}, .selection_present = true},
       nullptr},
      {"keys in capitals",
       R"({"CAPTCHAID":"c","SELECTION":[1]})",
       kFirst,
       {.captchaid = "c", .selection = {1}, .selection_present = true},
       nullptr},
      {"long s folds to s",
       "{\"\xC5\xBF"
       "election\":[1],\"\xC5\xBF"
       "ERVERPORT\":\"80\"}",
       kFirst,
       {.serverPort = "80", .selection = {1}, .selection_present = true},
       nullptr},
      {"kelvin sign folds to k",
       "{\"to\xE2\x84\xAA"
       "en\":\"a\",\"captchaid\":\"c\"}",
       kFirst,
       {.captchaid = "c", .token = "a"},
       nullptr},
      {"escaped kelvin sign", R"({"TO\u212AEN":"a"})", kFirst, {.token = "a"}, nullptr},
      {"dotted and dotless i do not fold to i",
       "{\"\xC4\xB0p\":\"a\",\"\xC4\xB1p\":\"b\"}",
       kFirst,
       {},
       nullptr},
      {"string element",
       R"({"selection":[1,"1",1]})",
       kFirst,
       {.selection = {1, 0, 1}, .selection_present = true},
       R"(string in element 2 of "selection")"},
      {"fractions and exponents",
       R"({"selection":[1,1.0,1e0,1E+2,0.5e-3]})",
       kFirst,
       {.selection = {1, 0, 0, 0, 0}, .selection_present = true},
       R"(cannot store number 1.0 in element 2 of "selection" (integer expected))"},
      {"minus zero and null elements",
       R"({"selection":[-0,null,1,-1]})",
       kFirst,
       {.selection = {0, 0, 1, -1}, .selection_present = true},
       nullptr},
      {"int64 limits",
       R"({"selection":[9223372036854775807,-9223372036854775808,9223372036854775808]})",
       kFirst,
       {.selection = {kMax, kMin, 0}, .selection_present = true},
       "number 9223372036854775808 in element 3"},
      {"below int64",
       R"({"selection":[-9223372036854775809]})",
       kFirst,
       {.selection = {0}, .selection_present = true},
       "number -9223372036854775809"},
      {"beyond double range",
       R"({"selection":[1e400,)" + digits400 + R"(,1],"captchaid":"c"})",
       kFirst,
       {.captchaid = "c", .selection = {0, 0, 1}, .selection_present = true},
       "number 1e400 in element 1"},
      {"long literal shortened",
       R"({"selection":[)" + digits400 + "]}",
       kFirst,
       {.selection = {0}, .selection_present = true},
       "number 1000000000000000000000000000000000000000..."},
      {"nested and boolean elements",
       R"({"selection":[[1],{"a":1},true,1]})",
       kFirst,
       {.selection = {0, 0, 0, 1}, .selection_present = true},
       "array in element 1"},
      {"null selection",
       R"({"selection":null,"captchaid":"c"})",
       kFirst,
       {.captchaid = "c"},
       nullptr},
      {"empty selection", R"({"selection":[]})", kFirst, {.selection_present = true}, nullptr},
      {"string selection",
       R"({"selection":"1,0","captchaid":"c"})",
       kFirst,
       {.captchaid = "c"},
       R"(cannot store string in "selection" (array expected))"},
      {"object selection", R"({"selection":{"0":1}})", kFirst, {}, "object in \"selection\""},
      {"repeated selection replaces the list",
       R"({"selection":[1,1],"selection":[0]})",
       kFirst,
       {.selection = {0}, .selection_present = true},
       nullptr},
      {"null after a list keeps it",
       R"({"selection":[1,1],"selection":null})",
       kFirst,
       {.selection = {1, 1}, .selection_present = true},
       nullptr},
      {"number after a list keeps it",
       R"({"selection":[1],"selection":5})",
       kFirst,
       {.selection = {1}, .selection_present = true},
       "number 5 in \"selection\""},
      {"array top level", "[1,0,1]", kFirst, {}, "array at the top level"},
      {"empty body", "", kFirst, {}, "unexpected end of input"},
      {"body cut off in the list",
       R"({"captchaid":"c1","selection":[1,0)",
       kFirst,
       {},
       "unexpected end of input"},
      {"body cut off in a string", R"({"captchaid":"c1)", kFirst, {}, "unexpected end of input"},
      {"text after the value ignored",
       R"({"captchaid":"c","selection":[1]}garbage{{{)",
       kFirst,
       {.captchaid = "c", .selection = {1}, .selection_present = true},
       nullptr},
      {"binary after the value ignored",
       "{\"captchaid\":\"c\"}\0\xFF"s,
       kFirst,
       {.captchaid = "c"},
       nullptr},
      {"null body with text after it", "null xyz", kFirst, {}, nullptr},
      {"extra answer keys",
       R"({"date":"","captchaid":"c","imgs":["a","b"],"selection":[1]})",
       kFirst,
       {.captchaid = "c", .selection = {1}, .selection_present = true},
       nullptr},
      {"only the first type error",
       R"({"serverPort":8080,"selection":[1,"x"],"ip":false,"captchaid":"c"})",
       kFirst,
       {.captchaid = "c", .selection = {1, 0}, .selection_present = true},
       "number 8080 in \"serverPort\""},
      {"deep unclosed nesting", deep_open, kFirst, {}, "unexpected end of input"},
      {"deep unclosed nesting in a member",
       R"({"selection":)" + deep_open,
       kWhole,
       {},
       "unexpected end of input"},
      {"deep element",
       R"({"selection":[1,)" + deep_array + R"(],"captchaid":"c"})",
       kFirst,
       {.captchaid = "c", .selection = {1, 0}, .selection_present = true},
       "array in element 2"},
      {"deep unknown member",
       R"({"x":)" + deep_array + R"(,"ip":"a"})",
       kWhole,
       {.ip = "a"},
       nullptr},
      {"deep top-level array", deep_array, kFirst, {}, "array at the top level"},
  };
  // ASSERT_TRUE returns from the enclosing function, so with the checks in a lambda a failed row
  // ends alone and the loop goes on to the next.
  auto check = [](const ReadCase& c) {
    Record got;
    Error err = readRecord(c.text, c.trailing, got);
    // Compared for failing rows too, since what a failed read stores or leaves alone is part of
    // the expectation.
    EXPECT_EQ(got, c.want);
    if (c.error == nullptr) {
      EXPECT_FALSE(err) << err.text();
    } else {
      // Stops here when no error came back, as there would be no text worth searching.
      ASSERT_TRUE(err);
      EXPECT_NE(err.text().find(c.error), std::string::npos) << err.text();
    }
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// The order of the fields matters: "Name" stands before "name", so a reader that took the first
// case-insensitive match would put the first value into the wrong string.
TEST(JsonReaderTest, PrefersAnExactKeyAndLeavesUnnamedFields) {
  // Non-empty start values make an untouched field distinguishable from one that was cleared.
  std::string upper = "keep", lower = "keep";
  // The second read must replace the 7, not append to it. This field also has no `.present`
  // target, and its list must be stored all the same.
  std::vector<std::int64_t> list{7};
  const std::array fields{JsonField{.key = "Name", .text = &upper},
                          JsonField{.key = "name", .text = &lower},
                          JsonField{.key = "list", .integers = &list}};
  EXPECT_FALSE(readJsonObject(R"({"name":"a"})", fields, kWhole));
  EXPECT_EQ(upper, "keep");
  EXPECT_EQ(lower, "a");
  // Neither spelled exactly: the first field that folds equal takes it.
  EXPECT_FALSE(readJsonObject(R"({"NAME":"b","LIST":[2]})", fields, kWhole));
  EXPECT_EQ(upper, "b");
  // Still the value of the first read: "NAME" folds equal to both keys but fills only one field.
  EXPECT_EQ(lower, "a");
  EXPECT_EQ(list, std::vector<std::int64_t>{2});
}

// A field that takes literals stores true, false and numbers as written and
// tells the kind of the last value; arrays and objects stay type errors.
TEST(JsonReaderTest, AFieldTakingLiteralsStoresThemAsWrittenAndTellsTheKind) {
  struct Case {
    const char* text;
    std::string want;
    JsonKind kind;
    bool typeError;
    std::string plainWant = "keep";  // what a field without literals keeps
  };
  const Case cases[] = {
      {R"({"v":"18"})", "18", JsonKind::kString, false, "18"},
      {R"({"v":18})", "18", JsonKind::kNumber, false},
      {R"({"v":-1.5e3})", "-1.5e3", JsonKind::kNumber, false},
      {R"({"v":1e999})", "1e999", JsonKind::kNumber, false},
      {R"({"v":true})", "true", JsonKind::kBool, false},
      {R"({"v":false})", "false", JsonKind::kBool, false},
      {R"({"v":null})", "keep", JsonKind::kNone, false},
      {R"({"v":[1]})", "keep", JsonKind::kArray, true},
      {R"({"v":{"a":1}})", "keep", JsonKind::kObject, true},
      // The last value's kind counts; a later null changes nothing.
      {R"({"v":7,"v":"x","v":null})", "x", JsonKind::kString, false, "x"},
      {R"({"v":"x","v":[]})", "x", JsonKind::kArray, true, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = "keep", plain = "keep";
    JsonKind kind = JsonKind::kNone, plainKind = JsonKind::kNone;
    const std::array fields{JsonField{.key = "v", .text = &text, .kind = &kind, .literals = true}};
    Error err = readJsonObject(c.text, fields, kWhole);
    EXPECT_EQ(text, c.want);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(static_cast<bool>(err), c.typeError) << err.text();
    // Without literals only strings are stored, and the kind is told alike.
    const std::array plainFields{JsonField{.key = "v", .text = &plain, .kind = &plainKind}};
    (void)readJsonObject(c.text, plainFields, kWhole);
    EXPECT_EQ(plain, c.plainWant);
    EXPECT_EQ(plainKind, c.kind);
  }
}

}  // namespace
}  // namespace tessaly
