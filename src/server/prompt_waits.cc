// The running share of prompt waits that found a request, and the choice it makes.
#include "server/prompt_waits.h"

namespace tessaly {

bool PromptWaits::shouldWait() {
  if (score_.load(std::memory_order_relaxed) >= kScale / kWorthwhile) return true;
  return calls_.fetch_add(1, std::memory_order_relaxed) % kProbeEvery == 0;
}

void PromptWaits::waited(bool found) {
  const std::uint32_t score = score_.load(std::memory_order_relaxed);
  const std::uint32_t target = found ? kScale : 0;
  // An eighth of the way; a step of at least one so that the score reaches
  // either end.
  std::uint32_t step = (target > score ? target - score : score - target) / 8;
  if (step == 0 && score != target) step = 1;
  score_.store(target > score ? score + step : score - step, std::memory_order_relaxed);
}

}  // namespace tessaly
