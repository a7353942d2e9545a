// A fetch count and a kept rendering per recording name, and a count of the renderings under way.
#include "captcha/audio_recordings.h"

#include <algorithm>

namespace tessaly {

AudioRecordings::AudioRecordings(std::size_t budgetBytes, int maxRenderings)
    : maxRenderings_(std::max(1, maxRenderings)),
      fetches_(kCountedNames),
      recordings_(budgetBytes) {}

AudioRecordings::Outcome AudioRecordings::serve(const std::string& name,
                                                const std::function<SharedBytes()>& render,
                                                SharedBytes& wav) {
  {
    MutexLock lock(mu_);
    int& served = fetches_.touch(name, 0);
    if (served >= kFetchesPerRecording) return Outcome::kSpent;
    if (const SharedBytes* kept = recordings_.find(name)) {
      wav = *kept;
      // Its last fetch: nothing more will be served from it.
      if (++served == kFetchesPerRecording) recordings_.drop(name);
      return Outcome::kServed;
    }
    if (rendering_ >= maxRenderings_) return Outcome::kBusy;
    ++rendering_;
    // Counted now, so that concurrent fetches of a name being rendered
    // cannot pass the limit; given back when the rendering fails.
    ++served;
  }
  SharedBytes made = render();
  MutexLock lock(mu_);
  --rendering_;
  int& served = fetches_.touch(name, 0);
  if (made == nullptr) {
    if (served > 0) --served;
    return Outcome::kFailed;
  }
  if (served < kFetchesPerRecording && !recordings_.contains(name))
    recordings_.keep(name, made, made->size() + kEntryOverhead);
  wav = std::move(made);
  return Outcome::kServed;
}

std::size_t AudioRecordings::keptBytes() const {
  MutexLock lock(mu_);
  return recordings_.used();
}

std::size_t AudioRecordings::kept() const {
  MutexLock lock(mu_);
  return recordings_.size();
}

}  // namespace tessaly
