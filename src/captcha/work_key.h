// The proof-of-work key every instance on one store shares: configured, or drawn once and kept
// there.
#ifndef TESSALY_CAPTCHA_WORK_KEY_H_
#define TESSALY_CAPTCHA_WORK_KEY_H_

#include <cstddef>
#include <string>

#include "base/error.h"
#include "store/store.h"

namespace tessaly {

// The collection of the service's own keys, and the identifier and name of
// the proof of work's document in it: {"_id": kWorkKeyId, "name":
// kWorkKeyId, "key": 64 hexadecimal digits}.
inline constexpr const char* kServiceKeysCollection = "servicekeys";
inline constexpr const char* kWorkKeyId = "proofOfWork";
// Random bytes of a drawn key, written as twice as many hexadecimal digits.
inline constexpr std::size_t kDrawnWorkKeyBytes = 32;

// Where the key in use came from, as the start-up log and the check say it.
enum class WorkKeySource {
  kConfigured,     // proofOfWorkKey
  kFromStore,      // another instance, or an earlier start, stored it
  kDrawnAndStored  // none was stored: this start drew it and stored it
};
const char* workKeySourceText(WorkKeySource source);

// A fresh key: kDrawnWorkKeyBytes from the system's random source, in
// hexadecimal. Fails only when the random source does.
Error drawWorkKey(std::string& key);

// The key kept in `store`, storing a freshly drawn one first when none is:
// of instances that start at once, every one ends with the key of the one
// whose insert the store took. Says which in `source`. Fails when the store
// cannot be asked, or holds under the identifier something that is no key
// (no text "key" of at least kMinWorkKeyBytes); `key` is then untouched.
Error sharedWorkKey(Store& store, std::string& key, WorkKeySource& source);

// Whether `store` keeps a key, without storing one: Error::NotFound() when
// it does not. For the configuration check, which never writes.
Error findSharedWorkKey(Store& store);

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_WORK_KEY_H_
