// The in-memory store: a list of documents per collection under one lock.
#include "store/memory_store.h"

namespace tessaly {

// Documents are appended in the order given and the collection is created on first use, so
// findOne's scan meets the earliest inserted match first. A failure set through failWith leaves
// the collections unchanged.
Error MemoryStore::insert(std::string_view collection, const std::vector<Document>& docs) {
  std::lock_guard lock(mu_);
  if (failure_) return failure_;
  auto it = collections_.find(collection);
  if (it == collections_.end()) it = collections_.emplace(std::string(collection), std::vector<Document>{}).first;
  it->second.insert(it->second.end(), docs.begin(), docs.end());
  return Error();
}

// Scans in insertion order and copies out the first match. A null, list or kOther under `key`
// cannot match, and `out` keeps its old content unless a match is found.
Error MemoryStore::findOne(std::string_view collection, std::string_view key,
                           std::string_view value, Document& out) {
  std::lock_guard lock(mu_);
  if (failure_) return failure_;
  auto it = collections_.find(collection);
  if (it == collections_.end()) return Error::NotFound();
  for (const Document& doc : it->second) {
    const Value* v = doc.find(key);
    if (v != nullptr && v->kind == Value::Kind::kText && v->text == value) {
      out = doc;
      return Error();
    }
  }
  return Error::NotFound();
}

Error MemoryStore::ensureIndex(std::string_view, std::string_view) {
  std::lock_guard lock(mu_);
  return failure_;
}

Error MemoryStore::ping() {
  std::lock_guard lock(mu_);
  return failure_;
}

// Ignores `failure_`, so the contents stay readable while the other operations fail.
std::vector<Document> MemoryStore::documents(const std::string& collection) const {
  std::lock_guard lock(mu_);
  auto it = collections_.find(collection);
  return it == collections_.end() ? std::vector<Document>{} : it->second;
}

// The failure holds for later calls until replaced; an empty Error() ends it.
void MemoryStore::failWith(Error err) {
  std::lock_guard lock(mu_);
  failure_ = std::move(err);
}

}  // namespace tessaly
