// JSON object binding over the RapidJSON SAX reader.
#include "adapters/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "base/ascii.h"
#include "base/utf8.h"

namespace tessaly {
namespace {

// Selects the reader's parse stack below; nothing is allocated through it.
struct ParseStackAllocator {};

}  // namespace
}  // namespace tessaly

// RapidJSON's own stack allocates on its first push, and to decide that it
// adds the pushed size to its top pointer while that is still null: undefined
// behaviour, met at the first object or string of every parse. The reader
// takes its stack type from its allocator type, so this stack, which holds
// memory from its construction on, replaces it. Its members are the ones the
// reader calls; entries are pushed and popped as whole units of one type, so
// each lies at an offset that suits its alignment.
template <>
class rapidjson::internal::Stack<tessaly::ParseStackAllocator> {
 public:
  Stack(tessaly::ParseStackAllocator*, std::size_t capacity)
      : bytes_(std::max<std::size_t>(capacity, 64)) {}

  void Clear() { top_ = 0; }

  template <typename T>
  T* Push(std::size_t count = 1) {
    const std::size_t end = top_ + sizeof(T) * count;
    if (end > bytes_.size()) bytes_.resize(std::max(end, 2 * bytes_.size()));
    T* at = reinterpret_cast<T*>(bytes_.data() + top_);
    top_ = end;
    return at;
  }

  template <typename T>
  T* Pop(std::size_t count) {
    top_ -= sizeof(T) * count;
    return reinterpret_cast<T*>(bytes_.data() + top_);
  }

  template <typename T>
  T* Top() {
    return reinterpret_cast<T*>(bytes_.data() + top_ - sizeof(T));
  }

 private:
  std::vector<char> bytes_;
  std::size_t top_ = 0;  // bytes in use
};

namespace tessaly {
namespace {

// Iterative parsing keeps deep nesting off the call stack; the value's end is
// found by the reader, what follows it is judged here; numbers arrive as their
// literals so that integers are checked exactly.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag |
                                 rapidjson::kParseStopWhenDoneFlag |
                                 rapidjson::kParseNumbersAsStringsFlag;

// Longer number tokens may exceed the parser's double range, which it
// reports as a syntax error although the JSON is valid.
constexpr std::size_t kLongestNumberKept = 300;
constexpr std::size_t kLongestLiteralShown = 40;

bool isJsonWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A number token whose text the parser was given rewritten: its position
// among the text's number tokens and what it was.
struct RewrittenNumber {
  std::size_t index;
  std::string literal;
};

// The text as the parser reads it: the same length and the same offsets, with
// two kinds of valid JSON that RapidJSON refuses or misreads rewritten into
// forms it takes and that bind the same way:
//  - a \u escape of an unpaired surrogate becomes \ufffd, the value an
//    unrepresentable code point is stored as;
//  - a number with an exponent or of more than kLongestNumberKept characters,
//    which is never an int64 literal, becomes "0e00..."; the binder shows
//    the original in its error text.
// Rewriting only well-formed tokens keeps every syntax error where it was.
struct ParserInput {
  std::string text;
  std::vector<RewrittenNumber> numbers;
};

std::size_t digitsAt(std::string_view s, std::size_t i) {
  std::size_t n = 0;
  while (i + n < s.size() && isAsciiDigit(s[i + n])) ++n;
  return n;
}

// The length of the number token at `i` by the JSON grammar, 0 when the text
// there is not a complete token; `exponent` tells whether it has one.
std::size_t numberLength(std::string_view s, std::size_t i, bool& exponent) {
  std::size_t at = i;
  if (s[at] == '-') ++at;
  std::size_t n = digitsAt(s, at);
  if (n == 0) return 0;
  at += (s[at] == '0') ? 1 : n;
  if (at < s.size() && s[at] == '.') {
    n = digitsAt(s, at + 1);
    if (n == 0) return 0;
    at += 1 + n;
  }
  exponent = at < s.size() && (s[at] == 'e' || s[at] == 'E');
  if (exponent) {
    ++at;
    if (at < s.size() && (s[at] == '+' || s[at] == '-')) ++at;
    n = digitsAt(s, at);
    if (n == 0) return 0;
    at += n;
  }
  return at - i;
}

// The value of the four hex digits at `i`, or -1.
long hex4At(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(s.data() + i, s.data() + i + 4, value, 16);
  return (ec == std::errc() && end == s.data() + i + 4) ? static_cast<long>(value) : -1;
}

bool isHighSurrogate(long u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(long u) { return u >= 0xDC00 && u <= 0xDFFF; }

ParserInput prepareParserInput(std::string_view text) {
  ParserInput in{std::string(text), {}};
  std::string& s = in.text;
  std::size_t number_index = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (in_string) {
      if (c == '"') {
        in_string = false;
        ++i;
      } else if (c != '\\') {
        ++i;
      } else if (i + 1 < s.size() && s[i + 1] == 'u') {
        long unit = hex4At(s, i + 2);
        if (isHighSurrogate(unit) && i + 12 <= s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' &&
            isLowSurrogate(hex4At(s, i + 8))) {
          i += 12;
        } else {
          if (isHighSurrogate(unit) || isLowSurrogate(unit)) s.replace(i, 6, "\\ufffd");
          i += 6;
        }
      } else {
        i += 2;
      }
    } else if (c == '"') {
      in_string = true;
      ++i;
    } else if (c == '-' || isAsciiDigit(c)) {
      bool exponent = false;
      std::size_t length = numberLength(s, i, exponent);
      if (length == 0) {
        ++i;
        continue;
      }
      if (exponent || length > kLongestNumberKept) {
        in.numbers.push_back({number_index, s.substr(i, length)});
        s.replace(i, length, "0e" + std::string(length - 2, '0'));
      }
      ++number_index;
      i += length;
    } else {
      ++i;
    }
  }
  return in;
}

// A signed 64-bit integer literal: optional minus and digits only.
bool parseInteger(std::string_view literal, std::int64_t& value) {
  for (char c : literal) {
    if (c == '.' || c == 'e' || c == 'E') return false;
  }
  std::int64_t parsed = 0;
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), parsed);
  if (ec != std::errc() || end != literal.data() + literal.size()) return false;
  value = parsed;
  return true;
}

// Equality under simple case folding with a field key, which is ASCII. Only
// two non-ASCII code points fold to an ASCII letter: U+017F LATIN SMALL
// LETTER LONG S to "s" and U+212A KELVIN SIGN to "k".
bool equalFold(std::string_view key, std::string_view ascii_key) {
  std::size_t j = 0;
  for (std::size_t i = 0; i < key.size(); ++j) {
    Utf8CodePoint cp = decodeUtf8(key.substr(i));
    if (!cp.valid || j == ascii_key.size()) return false;
    char32_t c = cp.value == 0x017F ? U's' : cp.value == 0x212A ? U'k' : cp.value;
    if (c >= 0x80 || asciiLower(static_cast<char>(c)) != asciiLower(ascii_key[j])) {
      return false;
    }
    i += cp.length;
  }
  return j == ascii_key.size();
}

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

// The refused value as error texts show it.
std::string describe(Kind kind, std::string_view literal) {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return std::string(literal);
    case Kind::kNumber:
      if (literal.size() > kLongestLiteralShown) {
        return "number " + std::string(literal.substr(0, kLongestLiteralShown)) + "...";
      }
      return "number " + std::string(literal);
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return {};
}

// The SAX handler of the binding pass; it runs only over text that passed
// the syntax check, so it sees one complete value.
class Binder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Binder> {
 public:
  Binder(std::span<const JsonField> fields, const std::vector<RewrittenNumber>& rewritten,
         std::vector<JsonMember>* members)
      : fields_(fields), rewritten_(rewritten), members_(members) {}

  const Error& error() const { return error_; }
  bool inObject() const { return in_object_; }

  bool Null() { return scalar(Kind::kNull, {}); }
  bool Bool(bool b) { return scalar(Kind::kBool, b ? "true" : "false"); }
  bool RawNumber(const char* s, rapidjson::SizeType length, bool) {
    std::string_view literal(s, length);
    if (next_rewritten_ < rewritten_.size() && rewritten_[next_rewritten_].index == numbers_seen_) {
      literal = rewritten_[next_rewritten_++].literal;
    }
    ++numbers_seen_;
    return scalar(Kind::kNumber, literal);
  }
  bool String(const char* s, rapidjson::SizeType length, bool) {
    return scalar(Kind::kString, std::string_view(s, length));
  }
  bool Key(const char* s, rapidjson::SizeType length, bool) {
    // Keys inside a skipped value, such as an object element of a list, must
    // not change the member being read.
    if (skip_depth_ == 0) {
      member_ = select(std::string_view(s, length));
      if (members_ != nullptr && !in_list_) {
        members_->push_back(JsonMember{.key = std::string(s, length),
                                       .field = member_ ? std::string(member_->key) : ""});
      }
    }
    return true;
  }
  bool StartObject() { return open(Kind::kObject); }
  bool StartArray() { return open(Kind::kArray); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }

 private:
  const JsonField* select(std::string_view key) const {
    for (const JsonField& f : fields_) {
      if (f.key == key) return &f;
    }
    for (const JsonField& f : fields_) {
      if (equalFold(key, f.key)) return &f;
    }
    return nullptr;
  }

  // Notes the kind of the top-level member whose value begins here.
  void noteMember(Kind kind, std::string_view value) {
    if (members_ == nullptr || !in_object_ || in_list_ || members_->empty()) return;
    if (members_->back().value.empty()) members_->back().value = describe(kind, value);
  }

  bool scalar(Kind kind, std::string_view value) {
    if (skip_depth_ > 0) return true;
    noteMember(kind, value);
    if (!in_object_) return kind == Kind::kNull || refuseTopLevel(kind, value);
    if (in_list_) {
      storeElement(kind, value);
    } else if (member_ != nullptr && kind != Kind::kNull) {
      noteKind(kind);
      if (member_->text != nullptr && kind == Kind::kString) {
        *member_->text = replaceInvalidUtf8(value);
      } else if (member_->text != nullptr && member_->literals &&
                 (kind == Kind::kBool || kind == Kind::kNumber)) {
        *member_->text = std::string(value);
      } else {
        refuseMember(kind, value);
      }
    }
    return true;
  }

  bool open(Kind kind) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    if (!in_object_) {
      if (kind != Kind::kObject) return refuseTopLevel(kind, {});
      in_object_ = true;
      return true;
    }
    noteMember(kind, {});
    if (in_list_) {
      storeElement(kind, {});
    } else if (member_ != nullptr && member_->integers != nullptr && kind == Kind::kArray) {
      member_->integers->clear();
      if (member_->present != nullptr) *member_->present = true;
      in_list_ = true;
      elements_ = 0;
      return true;
    } else if (member_ != nullptr) {
      noteKind(kind);
      refuseMember(kind, {});
    }
    skip_depth_ = 1;
    return true;
  }

  // The top-level object's own end needs nothing: the parse stops there.
  bool close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
    } else {
      in_list_ = false;
    }
    return true;
  }

  void storeElement(Kind kind, std::string_view value) {
    ++elements_;
    std::int64_t n = 0;
    if (kind != Kind::kNull && !(kind == Kind::kNumber && parseInteger(value, n))) {
      note("json: cannot store " + describe(kind, value) + " in element " +
           std::to_string(elements_) + " of \"" + std::string(member_->key) +
           "\" (integer expected)");
    }
    member_->integers->push_back(n);
  }

  // Tells the current member's field the kind of the value it got.
  void noteKind(Kind kind) {
    if (member_->kind == nullptr) return;
    switch (kind) {
      case Kind::kNull: return;
      case Kind::kBool: *member_->kind = JsonKind::kBool; return;
      case Kind::kNumber: *member_->kind = JsonKind::kNumber; return;
      case Kind::kString: *member_->kind = JsonKind::kString; return;
      case Kind::kArray: *member_->kind = JsonKind::kArray; return;
      case Kind::kObject: *member_->kind = JsonKind::kObject; return;
    }
  }

  void refuseMember(Kind kind, std::string_view value) {
    note("json: cannot store " + describe(kind, value) + " in \"" + std::string(member_->key) +
         (member_->text != nullptr ? "\" (string expected)" : "\" (array expected)"));
  }

  // Stops the parse: a value that is not an object stores nothing.
  bool refuseTopLevel(Kind kind, std::string_view value) {
    note("json: cannot store " + describe(kind, value) + " at the top level (object expected)");
    return false;
  }

  void note(std::string text) {
    if (!error_) error_ = Error::Of(std::move(text));
  }

  std::span<const JsonField> fields_;
  const std::vector<RewrittenNumber>& rewritten_;
  std::vector<JsonMember>* members_;
  std::size_t next_rewritten_ = 0;
  std::size_t numbers_seen_ = 0;
  bool in_object_ = false;
  bool in_list_ = false;               // reading the elements of member_'s integers
  std::size_t elements_ = 0;           // elements of that list read so far
  std::size_t skip_depth_ = 0;         // open containers of a value being skipped
  const JsonField* member_ = nullptr;  // the field of the current member, if any
  Error error_;
};

Error syntaxError(const rapidjson::ParseResult& result, std::size_t size) {
  if (result.Offset() >= size) return Error::Of("json: unexpected end of input");
  return Error::Of("json: syntax error at offset " + std::to_string(result.Offset()) + ": " +
                   rapidjson::GetParseError_En(result.Code()));
}

// Checks the syntax, then binds the members; `members` gets them when given
// and `object` whether the value was an object.
Error bindObject(std::string_view text, std::span<const JsonField> fields, JsonTrailing trailing,
                 std::vector<JsonMember>* members, bool& object) {
  ParserInput in = prepareParserInput(text);
  rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, ParseStackAllocator> reader;

  // The string stream ends at a NUL byte; one inside the value is a syntax
  // error there, one after it is judged as trailing text below.
  rapidjson::StringStream check_stream(in.text.c_str());
  rapidjson::BaseReaderHandler<> validator;
  if (rapidjson::ParseResult r = reader.Parse<kParseFlags>(check_stream, validator); !r) {
    return syntaxError(r, text.size());
  }
  if (trailing == JsonTrailing::kOnlyWhitespace) {
    for (std::size_t i = check_stream.Tell(); i < text.size(); ++i) {
      if (!isJsonWhitespace(text[i])) {
        return Error::Of("json: syntax error at offset " + std::to_string(i) +
                         ": text after the value");
      }
    }
  }

  rapidjson::StringStream bind_stream(in.text.c_str());
  Binder binder(fields, in.numbers, members);
  reader.Parse<kParseFlags>(bind_stream, binder);
  object = binder.inObject();
  return binder.error();
}

}  // namespace

Error readJsonObject(std::string_view text, std::span<const JsonField> fields,
                     JsonTrailing trailing) {
  bool object = false;
  return bindObject(text, fields, trailing, nullptr, object);
}

Error readJsonObject(std::string_view text, std::span<const JsonField> fields,
                     JsonTrailing trailing, JsonObjectSeen* seen) {
  if (seen == nullptr) return readJsonObject(text, fields, trailing);
  *seen = JsonObjectSeen{};
  seen->error = bindObject(text, fields, trailing, &seen->members, seen->object);
  return seen->error;
}

}  // namespace tessaly
