// The proof of work's costs: the service's check of one answer against a bare SHA-256, and a native
// bot's search.
//
//   tessaly-bench-pow RUNS BITS SEARCHES
// prints verify_us (median of RUNS batches, one accepts() per answer, of
// a nonce short of the bits), verify_raised_us (the same with the
// recommended raise of 4 bits, where such a nonce is tried at two bit
// counts), verify_gentle_us (with the raise and a volume of a bit a
// doubling up to 12: at 18 bits, tried at the fifteen counts up to 32),
// verify_recommended_us (the raise and the recommended six bits a
// doubling up to 12: at 18 bits, the six counts 18, 22, 24, 28, 30 and 32),
// sha256_us (one bare SHA-256 of the same 96 bytes, the floor),
// hashes_per_s (one core, the service's own fast search) and
// bot_cpu_s (CPU seconds of one core per nonce at BITS: 2^BITS hashes at
// that rate) and bot_cpu_seen_s (the mean of SEARCHES searches).
#include <openssl/evp.h>
#include <time.h>

#include <cstdio>
#include <string>
#include <vector>

#include "captcha/proof_of_work.h"
#include "stats.h"

namespace {

constexpr int kPerBatch = 1000;

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  long runs = argc > 3 ? tessaly::bench::countArg(argv[1]) : 0;
  long bits = argc > 3 ? tessaly::bench::countArg(argv[2]) : 0;
  long searches = argc > 3 ? tessaly::bench::countArg(argv[3]) : 0;
  if (runs == 0 || bits == 0 || bits > tessaly::kMaxWorkBits || searches == 0) {
    std::fprintf(stderr, "usage: %s RUNS BITS SEARCHES\n", argv[0]);
    return 2;
  }
  tessaly::ProofOfWork work(
      {.bits = static_cast<int>(bits), .key = "a benchmark key of some length"});
  tessaly::ProofOfWork raised(
      {.bits = static_cast<int>(bits), .key = "a benchmark key of some length", .raiseBits = 4});
  // Identifiers as the service makes them, and nonces of the usual length.
  std::vector<std::string> ids, nonces;
  for (int i = 0; i < kPerBatch; ++i) {
    ids.push_back("5f0c3a1e-7d2b-4c4e-9a6f-" + std::to_string(100000000000 + i));
    nonces.push_back(std::to_string(123456 + i));
  }
  tessaly::ProofOfWork gentle({.bits = static_cast<int>(bits),
                               .key = "a benchmark key of some length",
                               .raiseBits = 4,
                               .volumePerAddress = 60,
                               .volumePerNetwork = 600,
                               .volumeCap = 12});
  tessaly::ProofOfWork recommended({.bits = static_cast<int>(bits),
                                    .key = "a benchmark key of some length",
                                    .raiseBits = 4,
                                    .volumePerAddress = 30,
                                    .volumePerNetwork = 300,
                                    .volumeCap = 12,
                                    .volumeStep = 6});
  std::vector<double> verify, verifyRaised, verifyGentle, verifyRecommended, floor;
  int accepted = 0;
  const std::string salt = work.saltFor(ids[0], static_cast<int>(bits));
  for (long r = 0; r < runs; ++r) {
    auto start = tessaly::bench::Clock::now();
    for (int i = 0; i < kPerBatch; ++i) accepted += work.accepts(ids[i], nonces[i]);
    verify.push_back(tessaly::bench::millisSince(start) * 1000 / kPerBatch);
    start = tessaly::bench::Clock::now();
    for (int i = 0; i < kPerBatch; ++i) accepted += raised.accepts(ids[i], nonces[i]);
    verifyRaised.push_back(tessaly::bench::millisSince(start) * 1000 / kPerBatch);
    start = tessaly::bench::Clock::now();
    for (int i = 0; i < kPerBatch; ++i) accepted += gentle.accepts(ids[i], nonces[i]);
    verifyGentle.push_back(tessaly::bench::millisSince(start) * 1000 / kPerBatch);
    start = tessaly::bench::Clock::now();
    for (int i = 0; i < kPerBatch; ++i) accepted += recommended.accepts(ids[i], nonces[i]);
    verifyRecommended.push_back(tessaly::bench::millisSince(start) * 1000 / kPerBatch);
    start = tessaly::bench::Clock::now();
    for (int i = 0; i < kPerBatch; ++i) {
      std::string input = salt + nonces[i];
      unsigned char d[EVP_MAX_MD_SIZE];
      unsigned int n = 0;
      EVP_Digest(input.data(), input.size(), d, &n, EVP_sha256(), nullptr);
      accepted += d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0;  // kept from the optimiser
    }
    floor.push_back(tessaly::bench::millisSince(start) * 1000 / kPerBatch);
  }
  std::uint64_t hashes = 0;
  double before = cpuSeconds();
  for (long s = 0; s < searches; ++s) {
    hashes += tessaly::findNonce(work.saltFor(ids[static_cast<std::size_t>(s) % ids.size()],
                                              static_cast<int>(bits)),
                                 static_cast<int>(bits))
                  .hashes;
  }
  double cpu = cpuSeconds() - before;
  double rate = static_cast<double>(hashes) / cpu;
  std::printf(
      "verify_us=%.3f verify_raised_us=%.3f verify_gentle_us=%.3f verify_recommended_us=%.3f "
      "sha256_us=%.3f hashes_per_s=%.0f bot_cpu_s=%.4f bot_cpu_seen_s=%.4f accepted=%d\n",
      tessaly::bench::median(verify), tessaly::bench::median(verifyRaised),
      tessaly::bench::median(verifyGentle), tessaly::bench::median(verifyRecommended),
      tessaly::bench::median(floor), rate, static_cast<double>(std::uint64_t{1} << bits) / rate,
      cpu / static_cast<double>(searches), accepted);
  return 0;
}
