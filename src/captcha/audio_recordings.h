// Audio captchas' recordings rendered once, kept in memory and served a few times each.
#ifndef TESSALY_CAPTCHA_AUDIO_RECORDINGS_H_
#define TESSALY_CAPTCHA_AUDIO_RECORDINGS_H_

#include <cstddef>
#include <functional>
#include <string>

#include "base/bounded_lru.h"
#include "base/cost_bounded_lru.h"
#include "base/mutex.h"
#include "base/shared_bytes.h"

namespace tessaly {

// Fetches of one recording served by one instance; later ones are refused.
inline constexpr int kFetchesPerRecording = 3;
// Recordings kept at once, in bytes: a recording is about 300 KiB (270 KiB
// without audioHardening), so some fifty.
inline constexpr std::size_t kKeptRecordingBytes = std::size_t{16} << 20;
// Renderings under way or waiting at once: one speaks (the voice speaks
// one text at a time) and two wait for it; more are refused at once, so
// that a flood of fetches holds three request threads, not all of them.
inline constexpr int kRenderingsAtOnce = 3;

// Thread-safe. Counts the fetches of each recording name and keeps the
// bytes rendered by the first one for the next, least recently used out
// first. A name's count is kept for the kCountedNames names fetched last;
// one forgotten starts again at none (as a recording put out of the
// budget is rendered anew): with a lifetime of ten minutes that takes over
// a hundred recordings fetched a second.
class AudioRecordings {
 public:
  static constexpr std::size_t kCountedNames = 65536;
  // What a kept entry costs besides its bytes.
  static constexpr std::size_t kEntryOverhead = 128;

  // `budgetBytes` for the kept recordings; `maxRenderings` (at least 1)
  // renderings at once.
  explicit AudioRecordings(std::size_t budgetBytes = kKeptRecordingBytes,
                           int maxRenderings = kRenderingsAtOnce);
  AudioRecordings(const AudioRecordings&) = delete;
  AudioRecordings& operator=(const AudioRecordings&) = delete;

  enum class Outcome {
    kServed,  // `wav` holds the recording
    kSpent,   // kFetchesPerRecording fetches of it were served already
    kBusy,    // maxRenderings renderings are under way; try again shortly
    kFailed,  // `render` failed
  };

  // One fetch of recording `name`: the bytes kept for it, or else those
  // `render` makes (null when it fails, having said why), kept for the next
  // fetches. `render` runs without the lock, and not at all when
  // maxRenderings renderings are under way. A fetch that gets no bytes
  // (kBusy, kFailed) is not counted.
  Outcome serve(const std::string& name, const std::function<SharedBytes()>& render,
                SharedBytes& wav);

  std::size_t keptBytes() const;
  std::size_t kept() const;

 private:
  const int maxRenderings_;
  mutable Mutex mu_;
  BoundedLru<int> fetches_ GUARDED_BY(mu_);
  CostBoundedLru<std::string, SharedBytes, std::hash<std::string>> recordings_ GUARDED_BY(mu_);
  int rendering_ GUARDED_BY(mu_) = 0;
};

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_AUDIO_RECORDINGS_H_
