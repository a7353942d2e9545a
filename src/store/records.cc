// Converting records to documents and back through their field tables.
#include "store/records.h"

namespace tessaly {
namespace {

// Converts records by passing a visitor through visitFields: Writer appends one element per call,
// while Reader looks the key up and fills the field. Because the same table drives both, keys
// cannot drift apart between the two directions. Each conversion makes its own visitor, so no
// state is shared between calls.
class Writer {
 public:
  void text(const char* key, const std::string& field) {
    doc_.elements.emplace_back(key, Value::Text(field));
  }
  void list(const char* key, const std::vector<std::string>& field) {
    doc_.elements.emplace_back(key, Value::List(field));
  }
  Document take() { return std::move(doc_); }

 private:
  Document doc_;
};

class Reader {
 public:
  explicit Reader(const Document& doc) : doc_(doc) {}

  void text(const char* key, std::string& field) {
    read(key, Value::Kind::kText, field, &Value::text);
  }
  void list(const char* key, std::vector<std::string>& field) {
    read(key, Value::Kind::kList, field, &Value::list);
  }
  Error result() const { return error_; }

 private:
  template <typename Field>
  void read(const char* key, Value::Kind want, Field& field, Field Value::*member) {
    const Value* v = doc_.find(key);
    if (v == nullptr || v->kind == Value::Kind::kNull) return;
    if (v->kind != want) {
      // Only the first mismatch is kept, and the visit goes on: with "id" stored as a list and
      // "question" as a text, the error names "id" while Question is still filled.
      if (!error_)
        error_ = Error::Of(std::string("stored document: unexpected type under \"") + key + "\"");
      return;
    }
    field = v->*member;
  }

  const Document& doc_;
  Error error_;
};

}  // namespace

template <typename Record>
Document toDocument(const Record& r) {
  Writer w;
  visitFields(r, w);
  return w.take();
}

template <typename Record>
Error fromDocument(const Document& doc, Record& r) {
  Reader reader(doc);
  visitFields(r, reader);
  return reader.result();
}

// The template bodies are visible only in this source, so a new record type needs its own pair of
// instantiations here, or its callers fail to link.
template Document toDocument(const Captcha&);
template Document toDocument(const CaptchaSol&);
template Document toDocument(const ImgFakePath&);
template Document toDocument(const AudioCaptcha&);
template Error fromDocument(const Document&, Captcha&);
template Error fromDocument(const Document&, CaptchaSol&);
template Error fromDocument(const Document&, ImgFakePath&);
template Error fromDocument(const Document&, AudioCaptcha&);

}  // namespace tessaly
