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
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/settings.h"
#include "captcha/failure_table.h"
#include "captcha/volume_table.h"

namespace tessaly {

// Bits a client may be asked for at most, base and raise together.
inline constexpr int kMaxWorkBits = 32;
// Most extra bits a failing client may be asked for.
inline constexpr int kMaxWorkRaise = 16;
// Most extra bits a client taking many captchas may be asked for.
inline constexpr int kMaxVolumeBits = 16;
// Most bits each doubling of a client's volume past its threshold may add.
inline constexpr int kMaxVolumeStep = 8;
// A configured key shorter than this could be found from the salts it made.
inline constexpr std::size_t kMinWorkKeyBytes = 16;
// Longest nonce taken: with the 64-byte salt it fits two SHA-256 blocks.
inline constexpr std::size_t kMaxNonceBytes = 32;

// The windows of the whole service's take rate: the last minutes against
// the usual, the last day.
inline constexpr std::chrono::seconds kSurgeWindow{300};
inline constexpr std::chrono::seconds kUsualWindow{24 * 3600};

// Client addresses, and as many networks of them, whose answers are
// remembered; beyond it the table forgets as FailureTable says.
inline constexpr std::size_t kMaxWorkClients = 65536;

// Thread-safe. The salt of a captcha asked for b bits is the HMAC-SHA-256,
// under the key, of one byte holding b followed by the captcha's
// identifier, as 64 lower-case hexadecimal characters: any instance with
// the key derives it again from the identifier and b alone, so judging a
// nonce needs no store and no state. A nonce (1 to kMaxNonceBytes bytes)
// is accepted when, for some b of issuableBits(), SHA-256 of the salt for
// b followed by the nonce starts with b zero bits: each captcha is judged
// by the bits it was issued with, and a client that knows only the salt
// for its own bits finds no lower b but by chance. Only the counts the
// settings can issue are tried, so that a wrong nonce costs one HMAC and
// one hash for each of them, not for every count up to the most.
//
// A client is asked for the raised bits while its own answers, or those of
// its network (the IPv4 /24 or IPv6 /64 of its address), are failing
// (FailureTable), so that taking new addresses inside one network does not
// shed the raise. With a volume threshold, it is also asked for bits that
// rise with how many captchas it, or its network, took in the last hour
// (VolumeTable, volumeBits: volumeStep bits for each doubling begun past
// the threshold, at most the cap), each against its own threshold; the
// larger of the two counts. With a surge factor, every client is also
// asked for the bits the whole service's take rate over the last minutes
// adds against its usual rate (the same steps, against surgeFactor times
// the usual); volume and surge together are at most the cap. Everything is
// added up to kMaxWorkBits.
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

  // The salt of the captcha `captchaId` asked for `bits` bits.
  std::string saltFor(std::string_view captchaId, int bits) const;

  // Leading zero bits of SHA-256(salt ‖ nonce), 0 to 256.
  static int zeroBits(std::string_view salt, std::string_view nonce);

  // Whether `nonce` shows the work of any bits a captcha `captchaId` may
  // have been asked for (see the class comment); a missing (empty) or
  // over-long nonce never does.
  bool accepts(std::string_view captchaId, std::string_view nonce) const;
  // The bits the work of `nonce` was shown for, the most when several
  // match (a nonce matches another captcha's bits by chance 2^-bits of the
  // time); nothing where accepts() is false. `likely`, the bits the
  // answering client is asked for now, is tried first: the same verdict,
  // found with one count for most right answers.
  std::optional<int> shownBits(std::string_view captchaId, std::string_view nonce,
                               std::optional<int> likely = std::nullopt) const;

  // The bits `client` (an address, or any other text, which is then its
  // own network) is asked for now: the base, plus the raise while it or
  // its network is failing, plus the volume's bits for what it and its
  // network took.
  int bitsFor(std::string_view client) const;
  // Counts one captcha taken by `client`, for it and for its network, and
  // gives the bits it is asked for, that captcha counted.
  int askFor(std::string_view client);
  // Records one judged answer of `client`, for it and for its network.
  void noteAnswer(std::string_view client, bool right);

  // What the tables say of `client` now.
  struct Standing {
    bool failing = false;  // it or its network: the raise applies
    int volumeBits = 0;    // the bits its volume, or its network's, adds
    int surgeBits = 0;     // the bits the whole service's surge adds
  };
  Standing standingOf(std::string_view client) const;

  int baseBits() const { return bits_; }
  // The most bits any captcha is asked for.
  int mostBits() const { return issuable_.front(); }
  // Every bit count a captcha may be asked for under these settings (the
  // base, with or without the raise, plus each volume's bits), the most
  // first.
  const std::vector<int>& issuableBits() const { return issuable_; }

 private:
  struct Mac;
  Standing standingLocked(std::string_view client, const std::string& network,
                          std::chrono::steady_clock::time_point now) const REQUIRES(mu_);
  int bitsOf(const Standing& standing) const;

  const int bits_;
  const int raiseBits_;
  const bool volume_;
  const bool surge_;
  const double surgeFactor_;
  const double surgeFloor_;
  const int volumeCap_;
  const int volumeStep_;
  const std::vector<int> issuable_;
  std::unique_ptr<Mac> mac_;
  std::function<std::chrono::steady_clock::time_point()> now_;
  mutable Mutex mu_;
  FailureTable clients_ GUARDED_BY(mu_);
  FailureTable networks_ GUARDED_BY(mu_);
  VolumeTable takenByClient_ GUARDED_BY(mu_);
  VolumeTable takenByNetwork_ GUARDED_BY(mu_);
  DecayingRate recent_ GUARDED_BY(mu_);
  DecayingRate usual_ GUARDED_BY(mu_);
};

// The network a client's answers are also counted under: "192.0.2.0/24"
// for an IPv4 address (also one mapped into IPv6), "[2001:db8:1:2::]/64"
// for an IPv6 address (bare, in brackets, or already a /64 as clientGroup
// gives it); any other text is its own network.
std::string workNetwork(std::string_view client);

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
