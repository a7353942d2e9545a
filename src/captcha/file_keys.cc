// Content keys by file identity, kept only for files that have settled.
#include "captcha/file_keys.h"

namespace tessaly {

std::optional<ContentKey> FileKeys::find(const std::string& path, const FileIdentity& now) const {
  MutexLock lock(mu_);
  auto it = known_.find(path);
  if (it == known_.end() || !(it->second.id == now)) return std::nullopt;
  return it->second.key;
}

void FileKeys::remember(const std::string& path, const FileIdentity& id, const ContentKey& key,
                        std::chrono::system_clock::time_point at) {
  const std::int64_t atNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  const std::int64_t settleNs = std::chrono::nanoseconds(kSettleTime).count();
  if (id.changedNs > atNs - settleNs || id.modifiedNs > atNs - settleNs) return;
  MutexLock lock(mu_);
  // The paths come from the catalogue, so the bound is only ever met by a
  // catalogue larger than it; starting over keeps the memory bounded.
  if (known_.size() >= maxEntries_ && known_.find(path) == known_.end()) known_.clear();
  known_[path] = Known{id, key};
}

}  // namespace tessaly
