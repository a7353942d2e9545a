// Salts from an HMAC of the bits and the identifier, one SHA-256 per nonce and bit count tried,
// and failure and take counts per client and per network.
#include "captcha/proof_of_work.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#include "base/log.h"
#include "captcha/options.h"
#include "captcha/work_key.h"

namespace tessaly {
namespace {

struct MacDeleter {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter>;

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

// An HMAC-SHA-256 context keyed once; each salt works on a copy of it, so
// the key schedule is not redone and threads never share a context in use.
struct ProofOfWork::Mac {
  std::unique_ptr<EVP_MAC, MacDeleter> mac;
  MacCtxPtr keyed;
};

ProofOfWork::ProofOfWork(const ProofOfWorkOptions& options,
                         std::function<std::chrono::steady_clock::time_point()> now)
    : bits_(options.bits),
      raiseBits_(options.raiseBits),
      volume_(options.volumePerAddress > 0 && options.volumePerNetwork > 0),
      volumeCap_(volume_ ? options.volumeCap : 0),
      volumeStep_(std::clamp(options.volumeStep, 1, kMaxVolumeStep)),
      issuable_(issuableCounts(bits_, raiseBits_, volumeCap_, volumeStep_)),
      mac_(std::make_unique<Mac>()),
      now_(std::move(now)),
      clients_(kMaxWorkClients),
      networks_(kMaxWorkClients),
      takenByClient_(volume_ ? kMaxWorkClients : 1, static_cast<double>(options.volumePerAddress)),
      takenByNetwork_(volume_ ? kMaxWorkClients : 1,
                      static_cast<double>(options.volumePerNetwork)) {
  std::string key = options.key;
  if (key.empty() && drawWorkKey(key)) logFatal("proof of work: no random key could be drawn");
  mac_->mac.reset(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (mac_->mac) mac_->keyed.reset(EVP_MAC_CTX_new(mac_->mac.get()));
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  const bool keyed = mac_->keyed && EVP_MAC_init(mac_->keyed.get(),
                                                 reinterpret_cast<const unsigned char*>(key.data()),
                                                 key.size(), params) == 1;
  // The keyed context holds what it needs; this copy of the key goes.
  wipeSecret(key);
  if (!keyed) logFatal("proof of work: libcrypto has no HMAC-SHA-256");
}

ProofOfWork::~ProofOfWork() = default;

std::string ProofOfWork::saltFor(std::string_view captchaId, int bits) const {
  MacCtxPtr ctx(EVP_MAC_CTX_dup(mac_->keyed.get()));
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  std::size_t n = 0;
  // The bits first, in one byte of their own: no identifier can stand for
  // another identifier with other bits.
  const unsigned char asked = static_cast<unsigned char>(bits);
  if (!ctx || EVP_MAC_update(ctx.get(), &asked, 1) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(captchaId.data()),
                     captchaId.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &n, out.size()) != 1) {
    // Only a failed allocation gets here; no nonce matches an empty salt's
    // work by chance more often than any other.
    return "";
  }
  return hexText(out.data(), n);
}

namespace {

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

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

}  // namespace

int ProofOfWork::zeroBits(std::string_view salt, std::string_view nonce) {
  std::string input;
  input.reserve(salt.size() + nonce.size());
  input.append(salt).append(nonce);
  std::array<unsigned char, EVP_MAX_MD_SIZE> d{};
  unsigned int n = 0;
  if (EVP_Digest(input.data(), input.size(), d.data(), &n, EVP_sha256(), nullptr) != 1) return 0;
  return leadingZeroBits(d.data(), n);
}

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
  const auto shows = [&](int bits) {
    std::string salt = saltFor(captchaId, bits);
    return !salt.empty() && zeroBits(salt, nonce) >= bits;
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
  return s;
}

int ProofOfWork::bitsOf(const Standing& s) const {
  return std::min(bits_ + (s.failing ? raiseBits_ : 0) + s.volumeBits, kMaxWorkBits);
}

ProofOfWork::Standing ProofOfWork::standingOf(std::string_view client) const {
  if (raiseBits_ == 0 && !volume_) return {};
  const std::string network = workNetwork(client);
  const auto now = now_();
  MutexLock lock(mu_);
  return standingLocked(client, network, now);
}

int ProofOfWork::bitsFor(std::string_view client) const { return bitsOf(standingOf(client)); }

int ProofOfWork::askFor(std::string_view client) {
  if (raiseBits_ == 0 && !volume_) return bits_;
  const std::string network = workNetwork(client);
  const auto now = now_();
  MutexLock lock(mu_);
  if (volume_) {
    takenByClient_.note(client, now);
    takenByNetwork_.note(network, now);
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
