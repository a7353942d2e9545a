// Whether a worker that has answered waits for the connection's next request, learnt from how
// often such waits have lately found one.
#ifndef TESSALY_SERVER_PROMPT_WAITS_H_
#define TESSALY_SERVER_PROMPT_WAITS_H_

#include <atomic>
#include <cstdint>

namespace tessaly {

// A wait that finds the next request spares the two hand-offs between a
// worker and the I/O threads; one that does not holds the worker and costs
// a sleep and a timer for nothing. Clients that send their next request at
// once (keep-alive loops, pipelines) make waits pay; browsers that open a
// connection per picture, or think between requests, do not.
//
// Safe to use from any number of threads at once; what they tell it races
// harmlessly (an outcome may now and then be lost).
class PromptWaits {
 public:
  // Waits pay while at least one in kWorthwhile of the recent ones found a
  // request. While they do not, one call in kProbeEvery still says to wait,
  // so that clients that change their habits are noticed.
  static constexpr std::uint32_t kWorthwhile = 4;
  static constexpr std::uint32_t kProbeEvery = 16;

  // True when the worker should wait; false when it should take only a
  // request already there.
  bool shouldWait();
  // What a wait found: the whole next request, or not.
  void waited(bool found);
  // A request that was already there when the worker looked without
  // waiting: a wait would have found it too.
  void foundWithoutWaiting() { waited(true); }

 private:
  // The share of recent waits that found a request, of kScale: each
  // outcome moves it an eighth of the way towards 0 or kScale.
  static constexpr std::uint32_t kScale = 1 << 16;
  std::atomic<std::uint32_t> score_{kScale};
  std::atomic<std::uint32_t> calls_{0};
};

}  // namespace tessaly

#endif  // TESSALY_SERVER_PROMPT_WAITS_H_
