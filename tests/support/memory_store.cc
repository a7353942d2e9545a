// The in-memory store: a list of documents per collection under one lock.
#include "support/memory_store.h"

#include <algorithm>
#include <chrono>
#include <set>

namespace tessaly {
namespace {

// Keeps documents in two maps under one lock: collections_ holds a list per collection, filled by
// insert, and byId_ holds documents under a caller's identifier, filled by insertOnce and changed
// by replaceOne. Lookups by value scan the list for a text value equal to the one given; findOne
// turns to byId_ for the key "_id", and findAll reads both. Store operations look at failure_
// first, so while one is set they change neither the maps nor their outputs.
bool holds(const Document& doc, std::string_view key, std::string_view value) {
  const Value* v = doc.find(key);
  return v != nullptr && v->kind == Value::Kind::kText && v->text == value;
}

std::optional<std::int64_t> systemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Error MemoryStore::insert(std::string_view collection, const std::vector<Document>& docs) {
  MutexLock lock(mu_);
  if (failure_) return failure_;
  auto it = collections_.find(collection);
  if (it == collections_.end())
    it = collections_.emplace(std::string(collection), std::vector<Document>{}).first;
  // Read once per call, so documents inserted together share one time. It runs with mu_ held, so a
  // clock must not call into this store.
  std::optional<std::int64_t> now = clock_ ? clock_() : systemSeconds();
  for (const Document& doc : docs) {
    it->second.push_back(doc);
    it->second.back().created = now;
  }
  return Error();
}

Error MemoryStore::insertOnce(std::string_view collection, std::string_view id, const Document& doc,
                              Document& out) {
  MutexLock lock(mu_);
  if (failure_) return failure_;
  // try_emplace keeps a document already stored under the key, so a second call with the same id
  // gets the first document in out and drops its own. The zero byte keeps the parts apart: "ab"
  // with "c" and "a" with "bc" make different keys.
  out = byId_.try_emplace(std::string(collection) + '\0' + std::string(id), doc).first->second;
  return Error();
}

Error MemoryStore::findAll(std::string_view collection, std::vector<Document>& out) {
  MutexLock lock(mu_);
  if (failure_) return failure_;
  out.clear();
  if (auto it = collections_.find(collection); it != collections_.end()) out = it->second;
  const std::string prefix = std::string(collection) + '\0';
  // Keys are sorted, so those of one collection stand together from lower_bound on. As the prefix
  // ends in the zero byte, "a" does not take in "ab". The order is by identifier, not by time of
  // storing.
  for (auto it = byId_.lower_bound(prefix); it != byId_.end() && it->first.starts_with(prefix);
       ++it) {
    out.push_back(it->second);
  }
  return Error();
}

Error MemoryStore::replaceOne(std::string_view collection, std::string_view id,
                              const Document& doc) {
  MutexLock lock(mu_);
  if (failure_) return failure_;
  auto found = byId_.find(std::string(collection) + '\0' + std::string(id));
  if (found == byId_.end()) return Error::NotFound();
  found->second = doc;
  return Error();
}

Error MemoryStore::findOne(std::string_view collection, std::string_view key,
                           std::string_view value, Document& out) {
  MutexLock lock(mu_);
  if (failure_) return failure_;
  if (key == "_id") {
    auto found = byId_.find(std::string(collection) + '\0' + std::string(value));
    if (found == byId_.end()) return Error::NotFound();
    out = found->second;
    return Error();
  }
  auto it = collections_.find(collection);
  if (it == collections_.end()) return Error::NotFound();
  for (const Document& doc : it->second) {
    if (holds(doc, key, value)) {
      out = doc;
      return Error();
    }
  }
  return Error::NotFound();
}

Error MemoryStore::ensureIndex(std::string_view, std::string_view) {
  MutexLock lock(mu_);
  // No index is built, as lookups scan; an empty failure_ is the success result.
  return failure_;
}

Error MemoryStore::ping() {
  MutexLock lock(mu_);
  return failure_;
}

Error MemoryStore::findOneAndDelete(std::string_view collection, std::string_view key,
                                    std::string_view value, Document& out) {
  MutexLock lock(mu_);
  if (failure_) return failure_;
  auto it = collections_.find(collection);
  if (it == collections_.end()) return Error::NotFound();
  std::vector<Document>& docs = it->second;
  auto found = std::find_if(docs.begin(), docs.end(),
                            [&](const Document& d) { return holds(d, key, value); });
  if (found == docs.end()) return Error::NotFound();
  // The content must be moved out before erase destroys the element. Finding and erasing under one
  // lock gives a document to only one of several concurrent callers.
  out = std::move(*found);
  docs.erase(found);
  return Error();
}

Error MemoryStore::deleteAll(std::string_view collection, std::string_view key,
                             std::string_view value) {
  MutexLock lock(mu_);
  if (failure_) return failure_;
  auto it = collections_.find(collection);
  if (it != collections_.end()) {
    std::erase_if(it->second, [&](const Document& d) { return holds(d, key, value); });
  }
  return Error();
}

Error MemoryStore::deleteEach(std::string_view collection, std::string_view key,
                              const std::vector<std::string>& values, std::size_t& removed) {
  MutexLock lock(mu_);
  if (failure_) return failure_;
  auto it = collections_.find(collection);
  if (it == collections_.end()) return Error();
  const std::set<std::string, std::less<>> wanted(values.begin(), values.end());
  // Adds to removed instead of setting it, so a caller can total several calls.
  removed += std::erase_if(it->second, [&](const Document& d) {
    const Value* v = d.find(key);
    return v != nullptr && v->kind == Value::Kind::kText && wanted.contains(v->text);
  });
  return Error();
}

// One write under the lock: there is no "between" to call.
Error MemoryStore::deleteCreatedBefore(std::string_view collection, std::string_view,
                                       std::int64_t seconds, std::size_t, std::size_t& removed,
                                       const std::function<bool()>&) {
  MutexLock lock(mu_);
  if (failure_) return failure_;
  auto it = collections_.find(collection);
  if (it != collections_.end()) {
    // The limit is exclusive: with seconds 100, a document created at 99 goes and one created at
    // 100 stays. Documents without a time stay too.
    removed += std::erase_if(it->second, [&](const Document& d) {
      return d.created.has_value() && *d.created < seconds;
    });
  }
  return Error();
}

void MemoryStore::stampWith(Clock clock) {
  MutexLock lock(mu_);
  // An empty clock brings back the system clock, as insert tests clock_ before calling it.
  clock_ = std::move(clock);
}

std::vector<Document> MemoryStore::documents(const std::string& collection) const {
  // failure_ is not consulted, so a test can look at the inserted documents while operations are
  // failing.
  MutexLock lock(mu_);
  auto it = collections_.find(collection);
  return it == collections_.end() ? std::vector<Document>{} : it->second;
}

void MemoryStore::failWith(Error err) {
  MutexLock lock(mu_);
  failure_ = std::move(err);
}

}  // namespace tessaly
