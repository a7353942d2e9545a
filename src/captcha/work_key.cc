// Drawing the proof-of-work key, keeping it in the store once, and wiping its copies.
#include "captcha/work_key.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>

#include "captcha/options.h"
#include "captcha/proof_of_work.h"
#include "store/document.h"

namespace tessaly {
namespace {

// The key of a stored document, wiping the document's copy; empty when it
// holds none that is long enough.
std::string keyIn(Document& doc) {
  std::string key;
  for (auto& [name, value] : doc.elements) {
    // The first non-empty text "key" wins. The swap moves its text out of the document before the
    // wipe below, which then covers the other values, a second "key" included.
    if (name == "key" && value.kind == Value::Kind::kText && key.empty()) key.swap(value.text);
    wipeSecret(value.text);
  }
  // A key that is too short is wiped and handed back as none, so callers need to test only for
  // empty.
  if (key.size() < kMinWorkKeyBytes) {
    wipeSecret(key);
    key.clear();
  }
  return key;
}

}  // namespace

const char* workKeySourceText(WorkKeySource source) {
  switch (source) {
    case WorkKeySource::kConfigured: return "configured";
    case WorkKeySource::kFromStore: return "from the store";
    case WorkKeySource::kDrawnAndStored: return "drawn and stored";
  }
  return "";
}

Error drawWorkKey(std::string& key) {
  std::array<unsigned char, kDrawnWorkKeyBytes> raw{};
  // RAND_bytes returns 1 on success; leaving here on anything else keeps `key` as it was.
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    return Error::Of("proof of work: no random key could be drawn");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * raw.size(), '0');
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // The high half goes first: the byte 0xa7 becomes "a7".
    out[2 * i] = kDigits[raw[i] >> 4];
    out[2 * i + 1] = kDigits[raw[i] & 15];
  }
  OPENSSL_cleanse(raw.data(), raw.size());
  // The swap leaves the old key in `out`, which is freed without a wipe, so the wipe has to come
  // before it.
  wipeSecret(key);
  key.swap(out);
  return Error();
}

Error sharedWorkKey(Store& store, std::string& key, WorkKeySource& source) {
  std::string drawn;
  if (Error err = drawWorkKey(drawn)) return err;
  Document mine{.elements = {{"name", Value::Text(kWorkKeyId)}, {"key", Value::Text(drawn)}}};
  Document stored;
  Error err = store.insertOnce(kServiceKeysCollection, kWorkKeyId, mine, stored);
  // Wiped before the error is looked at, so both outcomes are covered. Index 1 is the "key"
  // element of `mine` as built above.
  wipeSecret(mine.elements[1].second.text);
  if (err) {
    wipeSecret(drawn);
    return Error::Of("proof of work key: " + err.text());
  }
  std::string kept = keyIn(stored);
  if (kept.empty()) {
    wipeSecret(drawn);
    return Error::Of(std::string("proof of work key: the document \"") + kWorkKeyId + "\" of " +
                     kServiceKeysCollection + " holds no key of at least " +
                     std::to_string(kMinWorkKeyBytes) + " characters");
  }
  // When another insert came first, `stored` holds that key, which differs from 32 freshly drawn
  // random bytes. The comparison needs `drawn`, so it precedes the wipe.
  source = kept == drawn ? WorkKeySource::kDrawnAndStored : WorkKeySource::kFromStore;
  wipeSecret(drawn);
  wipeSecret(key);
  key.swap(kept);
  return Error();
}

Error findSharedWorkKey(Store& store) {
  Document stored;
  // Passed on without added text, so the caller can still tell a missing document from a store
  // that failed.
  if (Error err = store.findOne(kServiceKeysCollection, "_id", kWorkKeyId, stored)) return err;
  std::string kept = keyIn(stored);
  if (kept.empty()) {
    return Error::Of(std::string("the document \"") + kWorkKeyId + "\" of " +
                     kServiceKeysCollection + " holds no key of at least " +
                     std::to_string(kMinWorkKeyBytes) + " characters");
  }
  wipeSecret(kept);
  return Error();
}

}  // namespace tessaly
