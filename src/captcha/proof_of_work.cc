// Salts from an HMAC of the bits and the identifier, one SHA-256 per nonce and bit count tried,
// and failure and take counts per client and per network.
#include "captcha/proof_of_work.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#include "base/log.h"
#include "captcha/options.h"
#include "captcha/work_key.h"

namespace tessaly {
namespace {

struct MdDeleter {
  void operator()(EVP_MD* m) const { EVP_MD_free(m); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

constexpr std::size_t kShaBlock = 64;
constexpr std::size_t kShaBytes = 32;

// The base, the base and the raise, and each of them with every volume's
// bits a step and a cap can give, at most kMaxWorkBits, the most first.
std::vector<int> issuableCounts(int base, int raise, int cap, int step) {
  std::vector<int> volumes{0};
  if (cap > 0) {
    for (int v = step; v < cap; v += step) volumes.push_back(v);
    volumes.push_back(cap);
  }
  std::vector<int> out;
  for (int raised : {0, raise}) {
    for (int v : volumes) out.push_back(std::min(base + raised + v, kMaxWorkBits));
  }
  std::sort(out.begin(), out.end(), std::greater<>());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Two lowercase digits per byte, high half first: 0x3a gives "3a".
std::string hexText(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

}  // namespace

// HMAC-SHA-256 (RFC 2104) from two SHA-256 states keyed once: the inner
// one has hashed the key's block XOR 0x36, the outer one XOR 0x5c. A salt
// copies each into a context of its own, so threads never share one in use;
// this costs about a third of a copy of a keyed EVP_MAC context, which dups
// three digest contexts a salt. The digest is fetched once, not at each use.
struct ProofOfWork::Mac {
  std::unique_ptr<EVP_MD, MdDeleter> sha256;
  MdCtxPtr inner, outer;

  bool key(std::string_view key) {
    sha256.reset(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    inner.reset(EVP_MD_CTX_new());
    outer.reset(EVP_MD_CTX_new());
    if (!sha256 || !inner || !outer) return false;
    std::array<unsigned char, kShaBlock> block{};
    bool ok = true;
    if (key.size() > kShaBlock) {
      // A key longer than a block is its digest, as RFC 2104 has it.
      unsigned int n = 0;
      ok = EVP_Digest(key.data(), key.size(), block.data(), &n, sha256.get(), nullptr) == 1;
    } else {
      std::memcpy(block.data(), key.data(), key.size());
    }
    std::array<unsigned char, kShaBlock> pad{};
    for (std::size_t i = 0; i < kShaBlock; ++i) pad[i] = block[i] ^ 0x36;
    ok = ok && EVP_DigestInit_ex2(inner.get(), sha256.get(), nullptr) == 1 &&
         EVP_DigestUpdate(inner.get(), pad.data(), pad.size()) == 1;
    for (std::size_t i = 0; i < kShaBlock; ++i) pad[i] = block[i] ^ 0x5c;
    ok = ok && EVP_DigestInit_ex2(outer.get(), sha256.get(), nullptr) == 1 &&
         EVP_DigestUpdate(outer.get(), pad.data(), pad.size()) == 1;
    OPENSSL_cleanse(block.data(), block.size());
    OPENSSL_cleanse(pad.data(), pad.size());
    return ok;
  }

  // The salt of `id` asked for `bits`, made in `scratch`; empty when
  // libcrypto fails (only a failed allocation).
  std::string salt(EVP_MD_CTX* scratch, std::string_view id, int bits) const {
    // The bits first, in one byte of their own: no identifier can stand for
    // another identifier with other bits.
    const unsigned char asked = static_cast<unsigned char>(bits);
    std::array<unsigned char, EVP_MAX_MD_SIZE> in{}, out{};
    unsigned int n = 0;
    if (EVP_MD_CTX_copy_ex(scratch, inner.get()) != 1 ||
        EVP_DigestUpdate(scratch, &asked, 1) != 1 ||
        EVP_DigestUpdate(scratch, id.data(), id.size()) != 1 ||
        EVP_DigestFinal_ex(scratch, in.data(), &n) != 1 || n != kShaBytes ||
        EVP_MD_CTX_copy_ex(scratch, outer.get()) != 1 ||
        EVP_DigestUpdate(scratch, in.data(), n) != 1 ||
        EVP_DigestFinal_ex(scratch, out.data(), &n) != 1) {
      return "";
    }
    return hexText(out.data(), n);
  }

  // Leading zero bits of SHA-256(salt ‖ nonce), made in `scratch`.
  int zeroBits(EVP_MD_CTX* scratch, std::string_view salt, std::string_view nonce) const;
};

ProofOfWork::ProofOfWork(const ProofOfWorkOptions& options,
                         std::function<std::chrono::steady_clock::time_point()> now)
    : bits_(options.bits),
      raiseBits_(options.raiseBits),
      volume_(options.volumePerAddress > 0 && options.volumePerNetwork > 0),
      surge_(options.surgeFactor > 0),
      surgeFactor_(static_cast<double>(options.surgeFactor)),
      surgeFloor_(static_cast<double>(options.surgeFloor)),
      volumeCap_(volume_ || surge_ ? options.volumeCap : 0),
      volumeStep_(std::clamp(options.volumeStep, 1, kMaxVolumeStep)),
      issuable_(issuableCounts(bits_, raiseBits_, volumeCap_, volumeStep_)),
      mac_(std::make_unique<Mac>()),
      now_(std::move(now)),
      clients_(kMaxWorkClients),
      networks_(kMaxWorkClients),
      takenByClient_(volume_ ? kMaxWorkClients : 1, static_cast<double>(options.volumePerAddress)),
      takenByNetwork_(volume_ ? kMaxWorkClients : 1, static_cast<double>(options.volumePerNetwork)),
      recent_(kSurgeWindow),
      usual_(kUsualWindow) {
  std::string key = options.key;
  if (key.empty() && drawWorkKey(key)) logFatal("proof of work: no random key could be drawn");
  const bool keyed = mac_->key(key);
  // The keyed states hold what they need; this copy of the key goes.
  wipeSecret(key);
  if (!keyed) logFatal("proof of work: libcrypto has no SHA-256");
}

ProofOfWork::~ProofOfWork() = default;

std::string ProofOfWork::saltFor(std::string_view captchaId, int bits) const {
  MdCtxPtr scratch(EVP_MD_CTX_new());
  // No nonce matches an empty salt's work by chance more often than any
  // other.
  return scratch ? mac_->salt(scratch.get(), captchaId, bits) : "";
}

namespace {

// Counts whole zero bytes as 8 and then the zero bits above the first set bit: 00 1f gives 8 + 3 =
// 11. If all n bytes are zero the result is 8 * n.
int leadingZeroBits(const unsigned char* d, unsigned int n) {
  int bits = 0;
  for (unsigned int i = 0; i < n; ++i) {
    if (d[i] == 0) {
      bits += 8;
      continue;
    }
    for (int b = 7; b >= 0 && (d[i] & (1u << b)) == 0; --b) ++bits;
    break;
  }
  return bits;
}

}  // namespace

int ProofOfWork::Mac::zeroBits(EVP_MD_CTX* scratch, std::string_view salt,
                               std::string_view nonce) const {
  std::array<unsigned char, EVP_MAX_MD_SIZE> d{};
  unsigned int n = 0;
  if (EVP_DigestInit_ex2(scratch, sha256.get(), nullptr) != 1 ||
      EVP_DigestUpdate(scratch, salt.data(), salt.size()) != 1 ||
      EVP_DigestUpdate(scratch, nonce.data(), nonce.size()) != 1 ||
      EVP_DigestFinal_ex(scratch, d.data(), &n) != 1) {
    return 0;
  }
  return leadingZeroBits(d.data(), n);
}

int ProofOfWork::zeroBits(std::string_view salt, std::string_view nonce) {
  std::string input;
  input.reserve(salt.size() + nonce.size());
  input.append(salt).append(nonce);
  std::array<unsigned char, EVP_MAX_MD_SIZE> d{};
  unsigned int n = 0;
  // A failed digest counts as 0 bits, which meets no positive requirement.
  if (EVP_Digest(input.data(), input.size(), d.data(), &n, EVP_sha256(), nullptr) != 1) return 0;
  return leadingZeroBits(d.data(), n);
}

// Tries start, start + step and so on as decimal text; searches from 0 and 1 with step 2 split the
// numbers without overlap. The salt is hashed once into prefix and each try continues from a copy.
// There is no limit on tries, and about 2^bits are expected, some 1024 for 10 bits. A libcrypto
// failure returns a default FoundNonce.
FoundNonce findNonce(std::string_view salt, int bits, std::uint64_t start, std::uint64_t step) {
  MdCtxPtr prefix(EVP_MD_CTX_new()), ctx(EVP_MD_CTX_new());
  if (!prefix || !ctx || EVP_DigestInit_ex(prefix.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(prefix.get(), salt.data(), salt.size()) != 1) {
    return {};
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> d{};
  for (std::uint64_t n = start, hashes = 1;; n += step, ++hashes) {
    std::string nonce = std::to_string(n);
    unsigned int len = 0;
    if (EVP_MD_CTX_copy_ex(ctx.get(), prefix.get()) != 1 ||
        EVP_DigestUpdate(ctx.get(), nonce.data(), nonce.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), d.data(), &len) != 1) {
      return {};
    }
    if (leadingZeroBits(d.data(), len) >= bits) return FoundNonce{std::move(nonce), hashes};
  }
}

std::optional<int> ProofOfWork::shownBits(std::string_view captchaId, std::string_view nonce,
                                          std::optional<int> likely) const {
  if (nonce.empty() || nonce.size() > kMaxNonceBytes) return std::nullopt;
  // One context for every count tried: after the first, each salt and
  // hash reuses its allocation.
  MdCtxPtr scratch(EVP_MD_CTX_new());
  if (!scratch) return std::nullopt;
  const auto shows = [&](int bits) {
    std::string salt = mac_->salt(scratch.get(), captchaId, bits);
    return !salt.empty() && mac_->zeroBits(scratch.get(), salt, nonce) >= bits;
  };
  // A right answer was nearly always issued at the bits its client is
  // asked for now: tried first, it costs one HMAC and one hash instead of
  // one for each count above it. Work for b bits shows `likely` != b bits
  // by chance 2^-likely of the time, at most 2^-base.
  const bool tryLikely =
      likely && std::find(issuable_.begin(), issuable_.end(), *likely) != issuable_.end();
  if (tryLikely && shows(*likely)) return likely;
  // From the most down: work for b bits shows more than c > b bits against
  // the salt for c by chance 2^-c of the time, and at least c < b bits
  // against the salt for c 2^-c of the time, so the first match counting
  // down is the bits the captcha was issued with but 2^-b of the time,
  // counting up but 2^-base of the time.
  for (int bits : issuable_) {
    if (tryLikely && bits == *likely) continue;
    if (shows(bits)) return bits;
  }
  return std::nullopt;
}

bool ProofOfWork::accepts(std::string_view captchaId, std::string_view nonce) const {
  return shownBits(captchaId, nonce).has_value();
}

ProofOfWork::Standing ProofOfWork::standingLocked(std::string_view client,
                                                  const std::string& network,
                                                  std::chrono::steady_clock::time_point now) const {
  Standing s;
  if (raiseBits_ > 0) s.failing = clients_.failing(client, now) || networks_.failing(network, now);
  if (volume_) {
    s.volumeBits = std::max(volumeBits(takenByClient_.taken(client, now),
                                       takenByClient_.threshold(), volumeCap_, volumeStep_),
                            volumeBits(takenByNetwork_.taken(network, now),
                                       takenByNetwork_.threshold(), volumeCap_, volumeStep_));
  }
  if (surge_) {
    // The usual rate has a floor: at start-up, and on a quiet site, a
    // handful of visitors would otherwise make a surge.
    const double usual = std::max(usual_.perHour(now), surgeFloor_);
    s.surgeBits = volumeBits(recent_.perHour(now), surgeFactor_ * usual, volumeCap_, volumeStep_);
  }
  return s;
}

int ProofOfWork::bitsOf(const Standing& s) const {
  // Volume and surge are each a whole number of steps or the cap, and so
  // is their sum held to the cap: no count outside issuableBits().
  const int extra = std::min(s.volumeBits + s.surgeBits, volumeCap_);
  return std::min(bits_ + (s.failing ? raiseBits_ : 0) + extra, kMaxWorkBits);
}

ProofOfWork::Standing ProofOfWork::standingOf(std::string_view client) const {
  if (raiseBits_ == 0 && !volume_ && !surge_) return {};
  const std::string network = workNetwork(client);
  const auto now = now_();
  MutexLock lock(mu_);
  return standingLocked(client, network, now);
}

int ProofOfWork::bitsFor(std::string_view client) const { return bitsOf(standingOf(client)); }

int ProofOfWork::askFor(std::string_view client) {
  if (raiseBits_ == 0 && !volume_ && !surge_) return bits_;
  const std::string network = workNetwork(client);
  const auto now = now_();
  MutexLock lock(mu_);
  if (volume_) {
    takenByClient_.note(client, now);
    takenByNetwork_.note(network, now);
  }
  if (surge_) {
    recent_.note(now);
    usual_.note(now);
  }
  return bitsOf(standingLocked(client, network, now));
}

void ProofOfWork::noteAnswer(std::string_view client, bool right) {
  if (raiseBits_ == 0) return;
  const std::string network = workNetwork(client);
  const auto now = now_();
  MutexLock lock(mu_);
  clients_.note(client, right, now);
  networks_.note(network, right, now);
}

namespace {

std::string slash24(in_addr v4) {
  v4.s_addr &= htonl(0xffffff00u);
  char buf[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
  return std::string(buf) + "/24";
}

}  // namespace

std::string workNetwork(std::string_view client) {
  std::string text(client);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return slash24(v4);
  std::string_view bare = client;
  if (bare.ends_with("/64")) bare.remove_suffix(3);
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, std::string(bare).c_str(), &v6) == 1) {
    // An IPv4 client seen through an IPv6 socket: its /64 would hold every
    // IPv4 address there is.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      std::memcpy(&v4.s_addr, v6.s6_addr + 12, 4);
      return slash24(v4);
    }
    std::fill(v6.s6_addr + 8, v6.s6_addr + 16, std::uint8_t{0});
    char buf[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, &v6, buf, sizeof buf);
    return "[" + std::string(buf) + "]/64";
  }
  return text;
}

std::optional<int> parseWorkBits(std::string_view text) {
  // Two characters at most keep n below 100, so it cannot overflow. Signs and spaces are refused,
  // "07" reads as 7, and "0" fails the range check below.
  if (text.empty() || text.size() > 2) return std::nullopt;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > kMaxWorkBits) return std::nullopt;
  return n;
}

}  // namespace tessaly
