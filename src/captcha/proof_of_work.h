// The work a client must show with its answer: a nonce whose hash with the captcha's salt starts
// with zero bits.
#ifndef TESSALY_CAPTCHA_PROOF_OF_WORK_H_
#define TESSALY_CAPTCHA_PROOF_OF_WORK_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bounded_lru.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/settings.h"

namespace tessaly {

// Bits a client may be asked for at most, base and raise together.
inline constexpr int kMaxWorkBits = 32;
// Most extra bits a failing client may be asked for.
inline constexpr int kMaxWorkRaise = 16;
// A configured key shorter than this could be found from the salts it made.
inline constexpr std::size_t kMinWorkKeyBytes = 16;
// Longest nonce taken: with the 64-byte salt it fits two SHA-256 blocks.
inline constexpr std::size_t kMaxNonceBytes = 32;

// A client whose answers are judged after at least this many recent ones
// and of which at least this share were wrong is asked for the raised bits.
inline constexpr double kAnswersBeforeRaising = 8;
inline constexpr double kWrongShareToRaise = 0.5;
// An answer counts half after this long, so a client that stops failing
// is back at the base bits within a few of these.
inline constexpr std::chrono::seconds kFailureHalfLife{300};
// Client addresses whose answers are remembered; beyond it the least
// recently seen is forgotten.
inline constexpr std::size_t kMaxWorkClients = 65536;

// Thread-safe. The salt of a captcha is the HMAC-SHA-256 of its identifier
// under the key, as 64 lower-case hexadecimal characters: any instance with
// the key derives it again from the identifier alone, so judging a nonce
// needs no store and no state. A nonce is accepted when SHA-256 of the salt
// followed by the nonce (1 to kMaxNonceBytes bytes) starts with the bits
// asked for.
class ProofOfWork {
 public:
  // `options.bits` of at least 1; the key of `options.key`, or a random one.
  // `now` is the clock failure rates decay by (a test's own, or steady).
  explicit ProofOfWork(
      const ProofOfWorkOptions& options,
      std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now);
  ~ProofOfWork();
  ProofOfWork(const ProofOfWork&) = delete;
  ProofOfWork& operator=(const ProofOfWork&) = delete;

  std::string saltFor(std::string_view captchaId) const;

  // Leading zero bits of SHA-256(salt ‖ nonce), 0 to 256.
  static int zeroBits(std::string_view salt, std::string_view nonce);

  // Whether `nonce` shows `bits` of work for the captcha `captchaId`; a
  // missing (empty) or over-long nonce never does.
  bool accepts(std::string_view captchaId, std::string_view nonce, int bits) const;

  // The bits `client` is asked for now: the base, or base plus the raise
  // while its recent answers are mostly wrong.
  int bitsFor(std::string_view client) const;
  // Records one judged answer of `client`.
  void noteAnswer(std::string_view client, bool right);

  int baseBits() const { return options_.bits; }

 private:
  struct Record {
    double answers = 0;
    double wrong = 0;
    std::chrono::steady_clock::time_point at{};
  };
  // Decays `r` to `now`.
  static void age(Record& r, std::chrono::steady_clock::time_point now);

  struct Mac;
  const ProofOfWorkOptions options_;
  std::unique_ptr<Mac> mac_;
  std::function<std::chrono::steady_clock::time_point()> now_;
  mutable Mutex mu_;
  BoundedLru<Record> clients_ GUARDED_BY(mu_);
};

// What a client does: the first decimal nonce from `start` on, counting by
// `step`, whose hash with `salt` starts with `bits` zero bits; `hashes`
// says how many were tried. The salt's block is hashed once and each try
// hashes only the rest, as a fast client would. For tests and measurements.
struct FoundNonce {
  std::string nonce;
  std::uint64_t hashes = 0;
};
FoundNonce findNonce(std::string_view salt, int bits, std::uint64_t start = 0,
                     std::uint64_t step = 1);

// "18": a whole number from 1 to kMaxWorkBits in decimal digits; nothing
// for any other text.
std::optional<int> parseWorkBits(std::string_view text);

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_PROOF_OF_WORK_H_
