// A stored document in the store's own terms, free of any driver type.
#ifndef TESSALY_STORE_DOCUMENT_H_
#define TESSALY_STORE_DOCUMENT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaly {

// One element's value. Records hold only texts and lists of texts; what a
// document holds beyond them (numbers, nested documents, a list with a
// non-text item) reads as kOther, a null as kNull.
struct Value {
  enum class Kind { kText, kList, kNull, kOther };
  Kind kind = Kind::kNull;
  std::string text;               // kText
  std::vector<std::string> list;  // kList

  static Value Text(std::string t) { return Value{Kind::kText, std::move(t), {}}; }
  static Value List(std::vector<std::string> l) { return Value{Kind::kList, {}, std::move(l)}; }
  static Value Other() { return Value{Kind::kOther, {}, {}}; }
  bool operator==(const Value&) const = default;
};

// The elements of a document in their stored order. The server's "_id" is
// not among them; `created` is the time it carries, when it carries one.
struct Document {
  std::vector<std::pair<std::string, Value>> elements;
  // When the store made the document, in seconds since the epoch: read from
  // an identifier the server assigned, unset when the identifier holds no
  // time (one written by another tool) or for a document not yet stored.
  // Not part of the comparison below.
  std::optional<std::int64_t> created;

  // The first element under `key`, or nullptr.
  const Value* find(std::string_view key) const {
    for (const auto& [k, v] : elements) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  bool operator==(const Document& other) const { return elements == other.elements; }
};

}  // namespace tessaly

#endif  // TESSALY_STORE_DOCUMENT_H_
