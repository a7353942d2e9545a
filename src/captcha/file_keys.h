// Content keys remembered by file identity, so that a file unchanged since it was hashed is not
// read again to find its cached encoding.
#ifndef TESSALY_CAPTCHA_FILE_KEYS_H_
#define TESSALY_CAPTCHA_FILE_KEYS_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/file_io.h"
#include "base/mutex.h"
#include "captcha/picture_cache.h"

namespace tessaly {

// A bounded map from paths to the content key of the version of the file
// they named when it was hashed. Safe for concurrent use.
class FileKeys {
 public:
  // A change time this close to the moment a key is remembered may be
  // followed by a write within the same clock tick, which would leave the
  // identity as it was: such a file is hashed again on every look-up until
  // it has settled.
  static constexpr std::chrono::seconds kSettleTime{2};

  explicit FileKeys(std::size_t maxEntries = 65536) : maxEntries_(maxEntries) {}
  FileKeys(const FileKeys&) = delete;
  FileKeys& operator=(const FileKeys&) = delete;

  // The key remembered for `path` when the file still has identity `now`.
  std::optional<ContentKey> find(const std::string& path, const FileIdentity& now) const;
  // Remembers that the file at `path`, with identity `id` taken before its
  // bytes were read, hashed to `key`; nothing when it changed too recently
  // (by the system clock `at`). Past the bound every entry is dropped.
  void remember(const std::string& path, const FileIdentity& id, const ContentKey& key,
                std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

 private:
  struct Known {
    FileIdentity id;
    ContentKey key;
  };
  const std::size_t maxEntries_;
  mutable Mutex mu_;
  std::unordered_map<std::string, Known> known_ GUARDED_BY(mu_);
};

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_FILE_KEYS_H_
