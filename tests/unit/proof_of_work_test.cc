// The proof of work: salts, the bit count's boundaries, nonces that are wrong, missing or reused,
// raised bits, and the endpoints that ask for it.
#include "captcha/proof_of_work.h"

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "captcha/engine.h"
#include "captcha/generate.h"
#include "captcha/internal_ids.h"
#include "captcha/pictures.h"
#include "http/captcha_handlers.h"
#include "http/endpoints.h"
#include "store/metered_store.h"
#include "support/memory_store.h"
#include "support/recording_metrics.h"
#include "support/recording_writer.h"

namespace tessaly {
namespace {

const ProofOfWorkOptions kShared{.bits = 8, .key = "a key both instances are given"};

// A clock that stands still: answers keep their whole weight.
std::chrono::steady_clock::time_point stillClock() { return {}; }

// The first nonce, counting up from `from`, whose hash with `salt` starts
// with exactly `bits` zero bits.
std::string nonceWithExactly(std::string_view salt, int bits, int from = 0) {
  for (int i = from;; ++i) {
    std::string nonce = std::to_string(i);
    if (ProofOfWork::zeroBits(salt, nonce) == bits) return nonce;
  }
}

TEST(ProofOfWork, SaltsAreTheKeysHmacOfTheBitsAndTheIdentifier) {
  ProofOfWork a(kShared), b(kShared);
  ProofOfWork other({.bits = 8, .key = "another key"});
  ProofOfWork drawn1({.bits = 8}), drawn2({.bits = 8});
  std::string salt = a.saltFor("captcha-1", 8);
  EXPECT_EQ(salt.size(), 64u);
  EXPECT_EQ(salt.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(b.saltFor("captcha-1", 8), salt) << "instances sharing a key derive the same salt";
  EXPECT_NE(a.saltFor("captcha-2", 8), salt);
  EXPECT_NE(a.saltFor("captcha-1", 9), salt) << "the bits asked for are bound into the salt";
  EXPECT_NE(other.saltFor("captcha-1", 8), salt);
  EXPECT_NE(drawn1.saltFor("captcha-1", 8), drawn2.saltFor("captcha-1", 8))
      << "a drawn key is each instance's own";
  // HMAC-SHA-256 of one byte of bits and the identifier, as
  // `printf '\x01what do ya want for nothing?' | openssl dgst -sha256 -hmac Jefe`
  // (and \x12) computes it.
  ProofOfWork rfc({.bits = 1, .key = "Jefe"});
  EXPECT_EQ(rfc.saltFor("what do ya want for nothing?", 1),
            "f21f0768e2651aad4714010ec960c9f9eca1455172ea8a6fb78e686342a22806");
  EXPECT_EQ(rfc.saltFor("what do ya want for nothing?", 18),
            "9142f52d4df7f7845ae439af5f5cb413086cd758a7c2430dd5c97cda3bb457ff");
  // A key of a whole block (as the stored key's 64 hexadecimal digits are),
  // and one longer, which HMAC hashes first.
  ProofOfWork block({.bits = 1, .key = std::string(64, 'k')});
  EXPECT_EQ(block.saltFor("captcha-1", 18),
            "7786b52feda373853c83c69728f6eae183ebaadb23724609183c9ca316cb839b");
  ProofOfWork longer({.bits = 1, .key = std::string(100, 'L')});
  EXPECT_EQ(longer.saltFor("captcha-1", 18),
            "593735d2ec3237394a9836e6c56bf8d43f06478c88d3b129bd972df67c9b0ccc");
}

TEST(ProofOfWork, ConcurrentSaltsAndRecordsAgreeWithOneThread) {
  ProofOfWork work({.bits = 4, .key = kShared.key, .raiseBits = 2},
                   [] { return std::chrono::steady_clock::time_point{}; });
  const std::string want = work.saltFor("captcha-1", 4);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) {
        mismatches += work.saltFor("captcha-1", 4) != want;
        work.noteAnswer("client-" + std::to_string(i), false);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(work.bitsFor("client-" + std::to_string(i)), 6);
}

TEST(ProofOfWork, ConcurrentTakesCountAsOneThreadWould) {
  // 100 an address, 1000 a network: eight threads take 200 each as their
  // own address and 200 as one shared address, all in one /24.
  ProofOfWork work({.bits = 4, .volumePerAddress = 100, .volumePerNetwork = 1000}, stillClock);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&work, i] {
      for (int k = 0; k < 200; ++k) {
        work.askFor("192.0.2." + std::to_string(10 + i));
        work.askFor("192.0.2.1");
        (void)work.standingOf("192.0.2.1");
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(work.bitsFor("192.0.2.10"), 6) << "3200 in the /24: past twice its 1000";
  EXPECT_EQ(work.bitsFor("192.0.2.1"), 8) << "1600 from the shared address: past eight times 100";
}

TEST(ProofOfWork, CountsLeadingZeroBitsOfTheHash) {
  const std::string salt = ProofOfWork(kShared).saltFor("id", 8);
  for (int bits : {0, 1, 7, 8, 9, 12, 16}) {
    SCOPED_TRACE(bits);
    std::string nonce = nonceWithExactly(salt, bits);
    // The hash recomputed here: `bits` zero bits, then a one.
    std::string input = salt + nonce;
    std::array<unsigned char, EVP_MAX_MD_SIZE> d{};
    unsigned int n = 0;
    ASSERT_EQ(EVP_Digest(input.data(), input.size(), d.data(), &n, EVP_sha256(), nullptr), 1);
    for (int i = 0; i < bits; ++i) ASSERT_EQ(d[i / 8] & (0x80 >> (i % 8)), 0) << i;
    EXPECT_NE(d[bits / 8] & (0x80 >> (bits % 8)), 0);
  }
}

TEST(ProofOfWork, AcceptsANonceWithAtLeastTheBitsAskedFor) {
  struct Case {
    const char* what;
    int found;  // zero bits of the nonce used
    int asked;
    bool accepted;
  };
  const Case cases[] = {
      {"exactly the bits", 10, 10, true}, {"one bit short", 9, 10, false},
      {"more than asked", 12, 10, true},  {"far short", 0, 10, false},
      {"one bit asked", 1, 1, true},      {"none of one", 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProofOfWork work({.bits = c.asked, .key = kShared.key});
    const std::string salt = work.saltFor("captcha-1", c.asked);
    EXPECT_EQ(work.accepts("captcha-1", nonceWithExactly(salt, c.found)), c.accepted);
  }
}

// The first nonce of `length` characters (a decimal count padded with
// leading zeros) whose hash with `salt` starts with at least `bits` zero bits.
std::string paddedNonce(std::string_view salt, int bits, std::size_t length) {
  for (int i = 0;; ++i) {
    std::string digits = std::to_string(i);
    std::string nonce = std::string(length - digits.size(), '0') + digits;
    if (ProofOfWork::zeroBits(salt, nonce) >= bits) return nonce;
  }
}

TEST(ProofOfWork, RefusesAMissingALongOrAnotherCaptchasNonce) {
  ProofOfWork work(kShared);
  const std::string salt1 = work.saltFor("captcha-1", 8);
  const std::string good = nonceWithExactly(salt1, 8);
  ASSERT_TRUE(work.accepts("captcha-1", good));
  EXPECT_FALSE(work.accepts("captcha-1", "")) << "a missing nonce shows no work at all";
  EXPECT_TRUE(work.accepts("captcha-1", paddedNonce(salt1, 8, kMaxNonceBytes)));
  EXPECT_FALSE(work.accepts("captcha-1", paddedNonce(salt1, 8, kMaxNonceBytes + 1)))
      << "work in a nonce longer than taken";
  // The work is bound to the captcha's salt: reused for another captcha it
  // is worth what any guess is (these fixed salts give a hash without it).
  ASSERT_LT(ProofOfWork::zeroBits(work.saltFor("captcha-2", 8), good), 8);
  EXPECT_FALSE(work.accepts("captcha-2", good));
  // And to the key: another instance's salts are other salts.
  ProofOfWork stranger({.bits = 8, .key = "not the shared key"});
  EXPECT_FALSE(stranger.accepts("captcha-1", good));
  EXPECT_TRUE(ProofOfWork(kShared).accepts("captcha-1", good))
      << "an instance with the shared key accepts it";
}

TEST(ProofOfWork, JudgesEachCaptchaByTheBitsItWasIssuedWith) {
  // Base 8, raised 12: a captcha may have been issued with either.
  ProofOfWork work({.bits = 8, .key = kShared.key, .raiseBits = 4}, stillClock);
  struct Case {
    const char* what;
    int issued;  // the bits whose salt the client was given
    int found;   // zero bits of its nonce against that salt
    bool accepted;
  };
  const Case cases[] = {
      {"the base bits, met", 8, 8, true},
      {"the base bits, one short", 8, 7, false},
      {"the raised bits, met", 12, 12, true},
      {"the raised bits, one short", 12, 11, false},
      // A raised client knows only the raised salt: the base bits' work
      // against it is no work against the base salt, which it never saw.
      {"the raised bits, with the base bits' work", 12, 8, false},
      // These settings issue 8 or 12 bits, never 10: no salt for 10 is
      // handed out, and none is tried.
      {"in between, which these settings never issue", 10, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* id : {"captcha-1", "captcha-2", "captcha-3"}) {
      SCOPED_TRACE(id);
      const std::string nonce = nonceWithExactly(work.saltFor(id, c.issued), c.found);
      EXPECT_EQ(work.accepts(id, nonce), c.accepted);
      // The count tried first, whichever it is, changes no verdict and no
      // bits found.
      const std::optional<int> found = work.shownBits(id, nonce);
      for (int likely : {0, 7, 8, 10, 12, 13}) {
        SCOPED_TRACE(likely);
        EXPECT_EQ(work.shownBits(id, nonce, likely), found);
      }
      if (c.accepted) {
        EXPECT_EQ(found, c.issued);
      }
    }
  }
  // Nothing above the raise or below the base is taken.
  const std::string above = nonceWithExactly(work.saltFor("captcha-1", 13), 13);
  if (ProofOfWork::zeroBits(work.saltFor("captcha-1", 12), above) < 12) {
    EXPECT_FALSE(work.accepts("captcha-1", above));
  }
  const std::string below = nonceWithExactly(work.saltFor("captcha-1", 7), 7);
  EXPECT_FALSE(work.accepts("captcha-1", below));
}

// One client's history: each answer some seconds after the one before.
struct Answer {
  int afterSeconds;
  bool right;
};
std::vector<Answer> repeated(int n, int afterSeconds, bool right) {
  return std::vector<Answer>(static_cast<std::size_t>(n), Answer{afterSeconds, right});
}
std::vector<Answer> operator+(std::vector<Answer> a, const std::vector<Answer>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ProofOfWork, RaisesTheBitsAtEightAnswersOfWhichHalfAreWrongAndLowersThemLater) {
  struct Case {
    const char* what;
    std::vector<Answer> history;
    int quietSeconds;  // after the last answer
    bool raised;
  };
  const Case cases[] = {
      {"eight wrong at one instant", repeated(8, 0, false), 0, true},
      {"eight wrong a second apart", repeated(8, 1, false), 0, true},
      {"eight wrong five seconds apart", repeated(8, 5, false), 0, true},
      {"seven wrong a second apart", repeated(7, 1, false), 0, false},
      {"four right, then four wrong", repeated(4, 1, true) + repeated(4, 1, false), 0, true},
      {"four wrong, then four right", repeated(4, 1, false) + repeated(4, 1, true), 0, true},
      {"five right, then three wrong", repeated(5, 1, true) + repeated(3, 1, false), 0, false},
      {"four wrong, then five right", repeated(4, 1, false) + repeated(5, 1, true), 0, false},
      {"five wrong of nine", repeated(4, 1, true) + repeated(5, 1, false), 0, true},
      {"eight wrong a minute apart: too few at once", repeated(8, 60, false), 0, false},
      {"eight wrong, then a half-life", repeated(8, 1, false), 300, false},
      {"sixteen wrong, then a half-life", repeated(16, 1, false), 300, true},
      {"sixteen wrong, then four half-lives", repeated(16, 1, false), 1200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::chrono::steady_clock::time_point now{};
    ProofOfWork work({.bits = 10, .raiseBits = 4}, [&now] { return now; });
    const std::string client = "192.0.2.7";
    for (const Answer& a : c.history) {
      now += std::chrono::seconds(a.afterSeconds);
      work.noteAnswer(client, a.right);
    }
    now += std::chrono::seconds(c.quietSeconds);
    EXPECT_EQ(work.bitsFor(client), c.raised ? 14 : 10);
    EXPECT_EQ(work.bitsFor("198.51.100.7"), 10) << "another network is not affected";
  }
}

TEST(ProofOfWork, WithoutARaiseNothingIsRaisedAndTheRaiseStopsAtTheMostBits) {
  ProofOfWork flat({.bits = 10});
  for (int i = 0; i < 50; ++i) flat.noteAnswer("192.0.2.7", false);
  EXPECT_EQ(flat.bitsFor("192.0.2.7"), 10);
  ProofOfWork steep({.bits = kMaxWorkBits - 1, .raiseBits = 8});
  for (int i = 0; i < 10; ++i) steep.noteAnswer("192.0.2.7", false);
  EXPECT_EQ(steep.bitsFor("192.0.2.7"), kMaxWorkBits);
  EXPECT_EQ(steep.mostBits(), kMaxWorkBits);
}

TEST(ProofOfWork, TheNetworkOfAnAddressIsItsIpv4Slash24OrIpv6Slash64) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.77", "192.0.2.0/24"},
      {"192.0.2.0", "192.0.2.0/24"},
      {"10.1.2.255", "10.1.2.0/24"},
      {"[2001:db8:1:2:aaaa::1]", "[2001:db8:1:2::]/64"},
      {"[2001:db8:1:2::]/64", "[2001:db8:1:2::]/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "[2001:db8:1:2::]/64"},
      {"[::ffff:192.0.2.77]", "192.0.2.0/24"},
      {"not an address", "not an address"},
      {"192.0.2.777", "192.0.2.777"},
  };
  for (const auto& [client, network] : cases) {
    SCOPED_TRACE(client);
    EXPECT_EQ(workNetwork(client), network);
  }
}

TEST(ProofOfWork, NewAddressesInsideAFailingNetworkKeepItsRaise) {
  struct Case {
    const char* what;
    std::string (*address)(int i);
    const char* neighbour;
    const char* stranger;
  };
  const Case cases[] = {
      {"IPv4 inside a /24", [](int i) { return "192.0.2." + std::to_string(1 + i); }, "192.0.2.254",
       "192.0.3.1"},
      {"IPv6 inside a /64", [](int i) { return "[2001:db8:1:2::" + std::to_string(1 + i) + "]"; },
       "[2001:db8:1:2:ffff::1]", "[2001:db8:1:3::1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProofOfWork work({.bits = 10, .raiseBits = 4}, stillClock);
    // A bot that takes a fresh address for every captcha and answers wrong.
    int raisedAsks = 0;
    for (int i = 0; i < 200; ++i) {
      raisedAsks += work.bitsFor(c.address(i)) == 14;
      work.noteAnswer(c.address(i), false);
    }
    EXPECT_EQ(raisedAsks, 192) << "all but the network's first eight";
    EXPECT_EQ(work.bitsFor(c.address(200)), 14) << "its next address";
    EXPECT_EQ(work.bitsFor(c.neighbour), 14);
    EXPECT_EQ(work.bitsFor(c.stranger), 10) << "the next network over";
  }
}

TEST(ProofOfWork, AFloodFromOtherNetworksLiftsNoRaise) {
  std::chrono::steady_clock::time_point now{};
  ProofOfWork work({.bits = 1, .raiseBits = 1}, [&now] { return now; });
  for (int i = 0; i < 8; ++i) work.noteAnswer("203.0.113.9", false);
  ASSERT_EQ(work.bitsFor("203.0.113.9"), 2);
  // Junk answers from more fresh addresses than either table holds, each
  // in a network of its own, over ten seconds.
  constexpr int kFlood = static_cast<int>(kMaxWorkClients) + 4096;
  for (int i = 0; i < kFlood; ++i) {
    if (i % 8192 == 0) now += std::chrono::seconds(1);
    work.noteAnswer(std::to_string(10 + (i >> 16)) + "." + std::to_string((i >> 8) & 255) + "." +
                        std::to_string(i & 255) + ".1",
                    false);
  }
  EXPECT_EQ(work.bitsFor("203.0.113.9"), 2) << "the failing address";
  EXPECT_EQ(work.bitsFor("203.0.113.10"), 2) << "its network";
  EXPECT_EQ(work.bitsFor("10.0.0.1"), 1) << "the flood's first, forgotten";
}

// Takes by one client: `count` captchas, each `afterSeconds` after the one
// before.
struct Takes {
  std::string client;
  int count;
  int afterSeconds;
};

TEST(ProofOfWork, TheBitsRiseByABitForEachDoublingOfVolumeBeyondTheThreshold) {
  // Base 4; 60 an hour an address, 600 a network; at most 12 more.
  const ProofOfWorkOptions options{.bits = 4, .volumePerAddress = 60, .volumePerNetwork = 600};
  const std::string a = "192.0.2.7";
  // Twenty addresses of one /24 taking `n` each, one after another.
  const auto network = [](int n) {
    std::vector<Takes> out;
    for (int i = 0; i < 20; ++i) out.push_back({"198.51.100." + std::to_string(10 + i), n, 0});
    return out;
  };
  struct Case {
    const char* what;
    std::vector<Takes> history;
    int quietSeconds;   // after the last take
    const char* asked;  // who is asked next, without taking
    int last;           // the bits the last take was asked for
    int next;           // the bits `asked` is asked for then
  };
  const Case cases[] = {
      {"a person: six in an hour", {{a, 6, 600}}, 0, "192.0.2.7", 4, 4},
      {"ten people behind one address: sixty in an hour", {{a, 60, 60}}, 0, "192.0.2.7", 4, 4},
      {"sixty at once", {{a, 60, 0}}, 0, "192.0.2.7", 4, 4},
      {"sixty-one at once: past the threshold", {{a, 61, 0}}, 0, "192.0.2.7", 5, 5},
      {"120 at once: up to twice it", {{a, 120, 0}}, 0, "192.0.2.7", 5, 5},
      {"121 at once: past twice it", {{a, 121, 0}}, 0, "192.0.2.7", 6, 6},
      {"240 at once", {{a, 240, 0}}, 0, "192.0.2.7", 6, 6},
      {"241 at once: past four times it", {{a, 241, 0}}, 0, "192.0.2.7", 7, 7},
      {"481 at once: past eight times it", {{a, 481, 0}}, 0, "192.0.2.7", 8, 8},
      {"a steady 900 an hour for five hours: 894", {{a, 4500, 4}}, 0, "192.0.2.7", 8, 8},
      {"a steady 1200 an hour for five hours: 1192", {{a, 6000, 3}}, 0, "192.0.2.7", 9, 9},
      {"sixty-one, then an hour's quiet: 22 left", {{a, 61, 0}}, 3600, "192.0.2.7", 5, 4},
      {"481, then two hours' quiet: 65 left", {{a, 481, 0}}, 7200, "192.0.2.7", 8, 5},
      {"past the cap", {{a, 300000, 0}}, 0, "192.0.2.7", 16, 16},
      {"another network is not asked for more", {{a, 481, 0}}, 0, "203.0.113.7", 8, 4},
      {"nor another address of its network, under 600", {{a, 481, 0}}, 0, "192.0.2.8", 8, 4},
      {"twenty addresses of a /24, thirty each: 600", network(30), 0, "198.51.100.200", 4, 4},
      {"twenty addresses of a /24, forty each: 800", network(40), 0, "198.51.100.200", 5, 5},
      {"and its next /24 over", network(40), 0, "198.51.101.1", 5, 4},
      {"IPv6: the /64 counts",
       {{"[2001:db8:1:2::1]", 400, 0}, {"[2001:db8:1:2::2]", 50, 0}},
       0,
       "[2001:db8:1:2::3]",
       4,
       4},
      {"IPv6: past the /64's threshold",
       {{"[2001:db8:1:2::1]", 59, 0},
        {"[2001:db8:1:2::2]", 59, 0},
        {"[2001:db8:1:2::3]", 59, 0},
        {"[2001:db8:1:2::4]", 59, 0},
        {"[2001:db8:1:2::5]", 59, 0},
        {"[2001:db8:1:2::6]", 59, 0},
        {"[2001:db8:1:2::7]", 59, 0},
        {"[2001:db8:1:2::8]", 59, 0},
        {"[2001:db8:1:2::9]", 59, 0},
        {"[2001:db8:1:2::a]", 59, 0},
        {"[2001:db8:1:2::b]", 59, 0}},
       0,
       "[2001:db8:1:2:ffff::1]",
       5,
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::chrono::steady_clock::time_point now{};
    ProofOfWork work(options, [&now] { return now; });
    int last = 0;
    for (const Takes& t : c.history) {
      for (int i = 0; i < t.count; ++i) {
        now += std::chrono::seconds(t.afterSeconds);
        last = work.askFor(t.client);
      }
    }
    now += std::chrono::seconds(c.quietSeconds);
    EXPECT_EQ(last, c.last);
    EXPECT_EQ(work.bitsFor(c.asked), c.next);
    EXPECT_EQ(work.standingOf(c.asked).volumeBits, c.next - 4);
  }
}

TEST(ProofOfWork, EveryDoublingAddsOneBitUpToTheCap) {
  struct Case {
    double taken;
    int bits;
  };
  // Against a threshold of 60 and a cap of 5.
  const Case cases[] = {{0, 0},   {60, 0},  {60.5, 1}, {120, 1}, {120.01, 2}, {240, 2},
                        {241, 3}, {480, 3}, {481, 4},  {960, 4}, {961, 5},    {1e9, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.taken);
    EXPECT_EQ(volumeBits(c.taken, 60, 5), c.bits);
  }
  EXPECT_EQ(volumeBits(1e9, 0, 5), 0) << "no threshold, no volume";
}

TEST(ProofOfWork, EveryDoublingAddsTheStepUpToTheCap) {
  struct Case {
    double taken;
    int step;
    int cap;
    int bits;
  };
  // Against a threshold of 15.
  const Case cases[] = {
      {15, 4, 12, 0},    {15.5, 4, 12, 4},  {30, 4, 12, 4},    {30.01, 4, 12, 8},
      {60, 4, 12, 8},    {60.5, 4, 12, 12}, {1e9, 4, 12, 12},  {15.5, 8, 12, 8},
      {30.5, 8, 12, 12}, {30.5, 5, 12, 10}, {60.5, 5, 12, 12}, {60.5, 1, 12, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.taken << " step " << c.step << " cap " << c.cap);
    EXPECT_EQ(volumeBits(c.taken, 15, c.cap, c.step), c.bits);
  }
}

// The recommended curve: 30 captchas an hour an address and 300 a /24
// before the work rises, six bits for each doubling begun beyond, at most
// twelve, on 18 bits with a raise of 4.
const ProofOfWorkOptions kSteepVolume{.bits = 18,
                                      .raiseBits = 4,
                                      .volumePerAddress = 30,
                                      .volumePerNetwork = 300,
                                      .volumeCap = 12,
                                      .volumeStep = 6};

TEST(ProofOfWork, UnderTheSteepCurveAPersonPaysTheBaseAndTheSixtyFirstCaptchaOfAnHourThirtyBits) {
  const std::string a = "192.0.2.7";
  const auto network = [](int addresses, int n) {
    std::vector<Takes> out;
    for (int i = 0; i < addresses; ++i) {
      out.push_back({"198.51.100." + std::to_string(10 + i), n, 0});
    }
    return out;
  };
  struct Case {
    const char* what;
    std::vector<Takes> history;
    const char* asked;  // who is asked next, without taking
    int last;           // the bits the last take was asked for
    int next;           // the bits `asked` is asked for then
  };
  const Case cases[] = {
      {"a person: six in an hour", {{a, 6, 600}}, "192.0.2.7", 18, 18},
      {"two people behind one address: a steady twelve an hour for three hours",
       {{a, 36, 300}},
       "192.0.2.7",
       18,
       18},
      {"four people: a steady twenty-four an hour", {{a, 72, 150}}, "192.0.2.7", 18, 18},
      {"thirty at once", {{a, 30, 0}}, "192.0.2.7", 18, 18},
      {"thirty-one at once", {{a, 31, 0}}, "192.0.2.7", 24, 24},
      {"six people: a steady thirty-six an hour", {{a, 108, 100}}, "192.0.2.7", 24, 24},
      {"sixty at once", {{a, 60, 0}}, "192.0.2.7", 24, 24},
      {"sixty-one at once", {{a, 61, 0}}, "192.0.2.7", 30, 30},
      {"a steady 61 an hour for ten hours", {{a, 610, 59}}, "192.0.2.7", 30, 30},
      {"a steady 58 an hour for ten hours", {{a, 580, 62}}, "192.0.2.7", 24, 24},
      {"sixty-one, then two hours' quiet: 8 left", {{a, 61, 0}}, "192.0.2.7", 30, 30},
      {"another address of its /24", {{a, 61, 0}}, "192.0.2.8", 30, 18},
      {"twenty addresses of a /24, seven each: 140", network(20, 7), "198.51.100.200", 18, 18},
      {"twenty addresses of a /24, thirty each: 600", network(20, 30), "198.51.100.200", 24, 24},
      {"twenty addresses of a /24, 31 each: 620", network(20, 31), "198.51.100.200", 30, 30},
      {"and its next /24 over", network(20, 31), "198.51.101.1", 30, 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::chrono::steady_clock::time_point now{};
    ProofOfWork work(kSteepVolume, [&now] { return now; });
    int last = 0;
    for (const Takes& t : c.history) {
      for (int i = 0; i < t.count; ++i) {
        now += std::chrono::seconds(t.afterSeconds);
        last = work.askFor(t.client);
      }
    }
    if (std::string_view(c.what).find("quiet") != std::string_view::npos) {
      now += std::chrono::hours(2);
      EXPECT_EQ(work.bitsFor(c.asked), 18) << "faded to its base";
      EXPECT_EQ(last, c.last);
      continue;
    }
    EXPECT_EQ(last, c.last);
    EXPECT_EQ(work.bitsFor(c.asked), c.next);
  }
  // A failing client pays the raise on top, up to 32 bits.
  ProofOfWork work(kSteepVolume, stillClock);
  for (int i = 0; i < 8; ++i) work.noteAnswer(a, false);
  for (int i = 0; i < 60; ++i) work.askFor(a);
  EXPECT_EQ(work.askFor(a), kMaxWorkBits);
}

TEST(ProofOfWork, ASurgeOfTheWholeServicesTakesPastItsUsualRateRaisesEveryone) {
  // Eight times the usual rate, counted as at least 600 an hour; four bits
  // a doubling, at most twelve; no volume per client.
  const ProofOfWorkOptions options{
      .bits = 18, .volumeCap = 12, .volumeStep = 4, .surgeFactor = 8, .surgeFloor = 600};
  struct Phase {
    int count;
    double afterSeconds;
  };
  struct Case {
    const char* what;
    ProofOfWorkOptions options;
    std::vector<Phase> phases;
    int quietSeconds;
    int next;  // what a fresh address is asked for then
  };
  const Case cases[] = {
      {"a steady 600 an hour for two days", options, {{28800, 6}}, 0, 18},
      {"then ten times that for twenty minutes", options, {{28800, 6}, {2000, 0.6}}, 0, 22},
      {"400 at once from nothing: 4,800 an hour, the floor's eight times",
       options,
       {{400, 0}},
       0,
       18},
      {"500 at once", options, {{500, 0}}, 0, 22},
      {"1,000 at once: past twice the threshold", options, {{1000, 0}}, 0, 26},
      {"3,000 at once: at the cap", options, {{3000, 0}}, 0, 30},
      {"1,000 at once, then half an hour's quiet", options, {{1000, 0}}, 1800, 18},
      {"a steady 6,000 an hour for two days: the usual rate rose with it",
       options,
       {{288000, 0.6}},
       0,
       18},
      {"1,000 at once without the setting", {.bits = 18}, {{1000, 0}}, 0, 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::chrono::steady_clock::time_point now{};
    ProofOfWork work(c.options, [&now] { return now; });
    int i = 0;
    for (const Phase& p : c.phases) {
      for (int k = 0; k < p.count; ++k, ++i) {
        now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(p.afterSeconds));
        work.askFor("10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) +
                    "." + std::to_string(i & 255));
      }
    }
    now += std::chrono::seconds(c.quietSeconds);
    EXPECT_EQ(work.bitsFor("198.51.100.7"), c.next);
    EXPECT_EQ(work.standingOf("198.51.100.7").volumeBits, 0) << "no client's own volume";
    EXPECT_EQ(work.standingOf("198.51.100.7").surgeBits, c.next - 18);
  }
  // The surge's bits are among those issued and judged, and with a
  // client's own volume they are held to the cap together.
  ProofOfWorkOptions both = options;
  both.volumePerAddress = 15;
  both.volumePerNetwork = 150;
  both.key = kShared.key;
  ProofOfWork work(both, stillClock);
  EXPECT_EQ(work.issuableBits(), (std::vector<int>{30, 26, 22, 18}));
  for (int k = 0; k < 1000; ++k) work.askFor("192.0.2.7");
  EXPECT_EQ(work.standingOf("192.0.2.7").volumeBits, 12);
  EXPECT_EQ(work.standingOf("192.0.2.7").surgeBits, 8);
  EXPECT_EQ(work.bitsFor("192.0.2.7"), 30);
  EXPECT_EQ(work.bitsFor("198.51.100.7"), 26) << "a fresh address pays the surge alone";
}

TEST(ProofOfWork, OnlyTheBitCountsTheSettingsCanIssueAreTried) {
  struct Case {
    const char* what;
    ProofOfWorkOptions options;
    std::vector<int> issuable;
  };
  ProofOfWorkOptions gentle = kSteepVolume;
  gentle.volumeStep = 1;
  ProofOfWorkOptions uneven = kSteepVolume;
  uneven.volumeStep = 5;
  const Case cases[] = {
      {"the base alone", {.bits = 18}, {18}},
      {"with the raise", {.bits = 18, .raiseBits = 4}, {22, 18}},
      {"a bit a doubling: every count up to 32",
       gentle,
       {32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18}},
      {"six bits a doubling", kSteepVolume, {32, 30, 28, 24, 22, 18}},
      {"five bits a doubling, the cap between", uneven, {32, 30, 28, 27, 23, 22, 18}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProofOfWorkOptions options = c.options;
    options.key = kShared.key;
    ProofOfWork work(options, stillClock);
    EXPECT_EQ(work.issuableBits(), c.issuable);
    EXPECT_EQ(work.mostBits(), c.issuable.front());
  }
  // Low bits, so that the work is quick: base 2, raise 2, 4 a doubling up
  // to 8: 2, 4, 6, 8, 10, 12.
  ProofOfWork work({.bits = 2,
                    .key = kShared.key,
                    .raiseBits = 2,
                    .volumePerAddress = 1,
                    .volumePerNetwork = 10,
                    .volumeCap = 8,
                    .volumeStep = 4},
                   stillClock);
  ASSERT_EQ(work.issuableBits(), (std::vector<int>{12, 10, 8, 6, 4, 2}));
  for (int bits : work.issuableBits()) {
    SCOPED_TRACE(bits);
    const std::string nonce = nonceWithExactly(work.saltFor("captcha-1", bits), bits);
    EXPECT_EQ(work.shownBits("captcha-1", nonce), bits);
    EXPECT_EQ(work.shownBits("captcha-1", nonce, bits), bits) << "tried first";
  }
  // A count these settings never issue is not taken, whatever its work.
  const std::string odd = nonceWithExactly(work.saltFor("captcha-1", 11), 11);
  EXPECT_LT(work.shownBits("captcha-1", odd).value_or(0), 11);
  EXPECT_LT(work.shownBits("captcha-1", odd, 11).value_or(0), 11) << "not even as the likely one";
}

TEST(ProofOfWork, VolumeAndRaiseAddUpAndTheMostBitsAreAccepted) {
  // Base 8, raise 2, volume up to 3: at most 13.
  ProofOfWork work({.bits = 8,
                    .key = kShared.key,
                    .raiseBits = 2,
                    .volumePerAddress = 1,
                    .volumePerNetwork = 100,
                    .volumeCap = 3},
                   stillClock);
  EXPECT_EQ(work.mostBits(), 13);
  for (int i = 0; i < 8; ++i) work.noteAnswer("192.0.2.7", false);
  EXPECT_EQ(work.askFor("192.0.2.7"), 10) << "raised, one taken";
  EXPECT_EQ(work.askFor("192.0.2.7"), 11) << "two: past the threshold of one";
  for (int i = 0; i < 6; ++i) work.askFor("192.0.2.7");
  EXPECT_EQ(work.askFor("192.0.2.7"), 13) << "nine: past four times it, at the cap";
  EXPECT_EQ(work.askFor("192.0.2.7"), 13);
  // The work of each bit count a captcha may be issued with is taken, and
  // tells which it was (these fixed salts give no lower count by chance).
  for (int bits = 8; bits <= 13; ++bits) {
    SCOPED_TRACE(bits);
    const std::string nonce = nonceWithExactly(work.saltFor("captcha-1", bits), bits);
    EXPECT_EQ(work.shownBits("captcha-1", nonce), bits);
  }
  ProofOfWork tall({.bits = 30, .raiseBits = 4, .volumePerAddress = 1, .volumePerNetwork = 1},
                   stillClock);
  EXPECT_EQ(tall.mostBits(), kMaxWorkBits);
  for (int i = 0; i < 100; ++i) tall.askFor("192.0.2.7");
  EXPECT_EQ(tall.askFor("192.0.2.7"), kMaxWorkBits);
}

TEST(ProofOfWork, AFloodOfFreshAddressesLeavesAHeavyAddressAndNetworkRaised) {
  std::chrono::steady_clock::time_point now{};
  ProofOfWork work({.bits = 1, .volumePerAddress = 10, .volumePerNetwork = 1000, .volumeCap = 1},
                   [&now] { return now; });
  for (int i = 0; i < 11; ++i) work.askFor("203.0.113.9");
  ASSERT_EQ(work.bitsFor("203.0.113.9"), 2);
  // One captcha from each of more fresh addresses than either table holds,
  // each in a network of its own, over ten seconds.
  constexpr int kFlood = static_cast<int>(kMaxWorkClients) + 4096;
  for (int i = 0; i < kFlood; ++i) {
    if (i % 8192 == 0) now += std::chrono::seconds(1);
    work.askFor(std::to_string(10 + (i >> 16)) + "." + std::to_string((i >> 8) & 255) + "." +
                std::to_string(i & 255) + ".1");
  }
  EXPECT_EQ(work.bitsFor("203.0.113.9"), 2) << "the heavy address";
  // A network taken heavy by many addresses keeps its bits too.
  ProofOfWork nets({.bits = 1, .volumePerAddress = 1000, .volumePerNetwork = 10, .volumeCap = 1},
                   [&now] { return now; });
  for (int i = 0; i < 11; ++i) nets.askFor("203.0.113." + std::to_string(i));
  for (int i = 0; i < kFlood; ++i) {
    nets.askFor(std::to_string(10 + (i >> 16)) + "." + std::to_string((i >> 8) & 255) + "." +
                std::to_string(i & 255) + ".1");
  }
  EXPECT_EQ(nets.bitsFor("203.0.113.200"), 2) << "the heavy network";
  EXPECT_EQ(nets.bitsFor("10.0.0.1"), 1) << "the flood's first, forgotten";
}

// A bot that answers every captcha right, spending one core at 10 million
// hashes a second on the work (2^bits hashes a captcha, on average) and
// nothing else, from `addresses` addresses of one /24 in turn: the
// captchas it passes in its third hour, when its counts are steady, and
// the bits of its last.
struct BotHour {
  int passes = 0;
  int bits = 0;
};
BotHour thirdHour(const ProofOfWorkOptions& options, int addresses) {
  std::chrono::steady_clock::time_point now{};
  ProofOfWork work(options, [&now] { return now; });
  BotHour hour;
  for (int h = 0; h < 3; ++h) {
    hour = {};
    // Bounded: no hour holds more captchas than 3600 s at the base bits.
    for (double spent = 0; spent < 3600;) {
      hour.bits = work.askFor("192.0.2." + std::to_string(hour.passes % addresses));
      const double seconds = std::exp2(hour.bits) / 1e7;
      spent += seconds;
      now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(seconds));
      ++hour.passes;
    }
  }
  return hour;
}

TEST(ProofOfWork, UnderTheRecommendedVolumeARightAnsweringBotPassesFarFewerCaptchasACoreHour) {
  const ProofOfWorkOptions flat{.bits = 18, .raiseBits = 4};
  const ProofOfWorkOptions recommended{
      .bits = 18, .raiseBits = 4, .volumePerAddress = 60, .volumePerNetwork = 600};
  const BotHour before = thirdHour(flat, 1);
  const BotHour one = thirdHour(recommended, 1);
  const BotHour net = thirdHour(recommended, 256);
  std::printf(
      "a right-answering bot on one core at 10 M hashes/s, passes in an hour: %d at %d bits "
      "without the volume; with it %d from one address (%d bits, %.2f s a pass), %d from 256 "
      "addresses of one /24 (%d bits, %.2f s a pass)\n",
      before.passes, before.bits, one.passes, one.bits, 3600.0 / one.passes, net.passes, net.bits,
      3600.0 / net.passes);
  EXPECT_GT(before.passes, 130000);
  EXPECT_EQ(before.bits, 18);
  // Each doubling of its rate doubles what each pass costs, so the hour's
  // cost grows as the rate squared: one core settles where it meets 3600 s.
  EXPECT_LT(one.passes, 2500);
  EXPECT_GE(one.bits, 24);
  EXPECT_LT(net.passes, 10000) << "the /24's threshold holds its addresses together";
  EXPECT_GE(net.bits, 22);
  // Six bits a doubling past 30 an hour an address and 300 a /24.
  const BotHour steepOne = thirdHour(kSteepVolume, 1);
  const BotHour steepNet = thirdHour(kSteepVolume, 256);
  std::printf(
      "six bits a doubling past 30/300: %d from one address (%d bits, %.1f s a pass), %d from "
      "256 addresses of one /24 (%d bits, %.1f s a pass)\n",
      steepOne.passes, steepOne.bits, 3600.0 / steepOne.passes, steepNet.passes, steepNet.bits,
      3600.0 / steepNet.passes);
  EXPECT_LT(steepOne.passes, 200);
  EXPECT_LT(steepNet.passes, 1200);
}

TEST(ProofOfWork, AFastClientsSearchFindsWhatTheServiceAccepts) {
  for (int bits : {1, 8, 14}) {
    SCOPED_TRACE(bits);
    ProofOfWork work({.bits = bits, .key = kShared.key});
    FoundNonce found = findNonce(work.saltFor("captcha-1", bits), bits);
    EXPECT_TRUE(work.accepts("captcha-1", found.nonce));
    EXPECT_EQ(found.hashes, std::stoull(found.nonce) + 1);
    // Split between searchers: each keeps to its own nonces.
    FoundNonce odd = findNonce(work.saltFor("captcha-1", bits), bits, 1, 2);
    EXPECT_EQ(std::stoull(odd.nonce) % 2, 1u);
    EXPECT_TRUE(work.accepts("captcha-1", odd.nonce));
  }
}

TEST(ProofOfWork, ReadsBitCounts) {
  struct Case {
    const char* text;
    std::optional<int> want;
  };
  const Case cases[] = {{"18", 18},
                        {"1", 1},
                        {"32", 32},
                        {"0", std::nullopt},
                        {"33", std::nullopt},
                        {"", std::nullopt},
                        {"x", std::nullopt},
                        {"-1", std::nullopt},
                        {"018", std::nullopt},
                        {" 8", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseWorkBits(c.text), c.want);
  }
}

// The two endpoints with the work asked for, on an in-memory store whose
// every operation is recorded.
class WorkEndpoints : public ::testing::Test {
 protected:
  WorkEndpoints() {
    dataset_.categories = {"cat", "leopard"};
    dataset_.entries = {{"cat", {"c.jpg"}}, {"leopard", {"l.jpg"}}};
    dataset_.drawable = {"cat", "leopard"};
  }

  // GET /captcha from `client`: the captcha, its salt and bits from the reply.
  struct Served {
    std::string id, salt;
    int bits = 0;
    std::vector<std::int64_t> selection;  // the right one
  };
  Served get(const std::string& client) {
    Request r;
    r.clientAddress = client;
    RecordingWriter w;
    GetCaptcha(endpoints_, w, r);
    EXPECT_EQ(w.status(), 200);
    const std::string& body = w.body();
    Served s;
    auto field = [&body](const std::string& key, char end) {
      size_t at = body.find("\"" + key + "\":");
      EXPECT_NE(at, std::string::npos) << body;
      at += key.size() + 3;
      return body.substr(at, body.find(end, at) - at);
    };
    s.id = field("id", ',');
    s.id = s.id.substr(1, s.id.size() - 2);
    s.salt = field("salt", ',');
    s.salt = s.salt.substr(1, s.salt.size() - 2);
    s.bits = std::stoi(field("bits", '}'));
    EXPECT_NE(body.find(R"(,"date":"","pow":{"salt":")"), std::string::npos) << body;
    EXPECT_EQ(s.salt, work_.saltFor(s.id, s.bits));
    Document doc;
    EXPECT_FALSE(memory_.findOne("captchassolutions", "id", s.id, doc));
    CaptchaSol sol;
    EXPECT_FALSE(fromDocument(doc, sol));
    for (const std::string& c : sol.ImgsSolution) s.selection.push_back(c == "leopard" ? 1 : 0);
    return s;
  }
  // POST /answer from `client` with `nonce` (none when nullptr): its verdict.
  std::string answer(const std::string& client, const Served& s, const char* nonce) {
    Request r;
    r.clientAddress = client;
    r.body = R"({"captchaid":")" + s.id + R"(","selection":[)";
    for (size_t i = 0; i < s.selection.size(); ++i) {
      r.body += (i ? "," : "") + std::to_string(s.selection[i]);
    }
    r.body += "]";
    if (nonce != nullptr) r.body += std::string(R"(,"nonce":")") + nonce + "\"";
    r.body += "}";
    RecordingWriter w;
    AnswerCaptcha(endpoints_, w, r);
    return w.body();
  }
  // A nonce of exactly `zeroBits` against the captcha's shown salt that
  // meets none of the bit counts the captcha could have been issued with,
  // so that it fails always, not all but 2^-bits of the time.
  std::string nonceShortOfEveryCount(const Served& s, int zeroBits) const {
    for (int i = 0;; ++i) {
      std::string nonce = std::to_string(i);
      if (ProofOfWork::zeroBits(s.salt, nonce) != zeroBits) continue;
      bool meets = false;
      for (int b : work_.issuableBits()) {
        meets = meets || ProofOfWork::zeroBits(work_.saltFor(s.id, b), nonce) >= b;
      }
      if (!meets) return nonce;
    }
  }
  int storeOps() const {
    int n = 0;
    for (const std::string& e : metrics_.events()) n += e.starts_with("store ");
    return n;
  }

  Dataset dataset_;
  MemoryStore memory_;
  testing::RecordingMetrics metrics_;
  MeteredStore store_{memory_, metrics_};
  InternalIdSource ids_;
  CaptchaOptions options_{.answerOnce = true};
  CaptchaEngine engine_{dataset_,
                        Collection{&store_, "captchas"},
                        Collection{&store_, "captchassolutions"},
                        Collection{&store_, "imgfakepath"},
                        ids_,
                        options_};
  PictureServer pictures_{Collection{}, "", 1};
  ProofOfWork work_{{.bits = 8, .key = "endpoint test key", .raiseBits = 4}, stillClock};
  Endpoints endpoints_{
      .engine = engine_, .pictures = pictures_, .metrics = metrics_, .work = &work_};
};

TEST_F(WorkEndpoints, ARightAnswerPassesOnlyWithTheWorkAndAWrongNonceNeverReachesTheStore) {
  Served s = get("192.0.2.1");
  EXPECT_EQ(s.bits, 8);
  int before = storeOps();
  EXPECT_EQ(answer("192.0.2.1", s, nullptr), "false\n") << "no nonce";
  EXPECT_EQ(answer("192.0.2.1", s, ""), "false\n") << "an empty nonce";
  std::string weak = nonceShortOfEveryCount(s, 7);
  EXPECT_EQ(answer("192.0.2.1", s, weak.c_str()), "false\n") << "one bit short";
  EXPECT_EQ(storeOps(), before) << "none of those asked the store";
  std::string nonce = nonceWithExactly(s.salt, 8);
  EXPECT_EQ(answer("192.0.2.1", s, nonce.c_str()), "true\n");
  EXPECT_GT(storeOps(), before);
  // Reused on the same captcha: spent under single use.
  EXPECT_EQ(answer("192.0.2.1", s, nonce.c_str()), "false\n");
  // Reused on another captcha: the other's salt wants work of its own.
  Served t = get("192.0.2.1");
  if (ProofOfWork::zeroBits(t.salt, nonce) < 8) {
    EXPECT_EQ(answer("192.0.2.1", t, nonce.c_str()), "false\n");
  }
}

TEST_F(WorkEndpoints, AFailingClientIsAskedForMoreBitsAndItsOldNonceNoLongerDoes) {
  Served s = get("192.0.2.1");
  // Eight answers without work: every one wrong, none judged by the store.
  const std::string none = nonceShortOfEveryCount(s, 0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(answer("192.0.2.1", s, none.c_str()), "false\n");
  Served raised = get("192.0.2.1");
  EXPECT_EQ(raised.bits, 12);
  EXPECT_EQ(get("198.51.100.2").bits, 8) << "a client of another network";
  EXPECT_EQ(get("192.0.2.2").bits, 12) << "another address of the failing network";
  // Work of the base bits no longer passes for that client.
  std::string base = nonceShortOfEveryCount(raised, 8);
  EXPECT_EQ(answer("192.0.2.1", raised, base.c_str()), "false\n");
  Served again = get("192.0.2.1");
  std::string enough = nonceWithExactly(again.salt, 12);
  EXPECT_EQ(answer("192.0.2.1", again, enough.c_str()), "true\n");
}

TEST_F(WorkEndpoints, ACaptchaTakenBeforeItsClientWasRaisedIsJudgedByTheBitsItWasGiven) {
  Served early = get("192.0.2.1");
  ASSERT_EQ(early.bits, 8);
  // The client then fails enough to be raised, on another captcha.
  Served other = get("192.0.2.1");
  const std::string none = nonceShortOfEveryCount(other, 0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(answer("192.0.2.1", other, none.c_str()), "false\n");
  ASSERT_EQ(get("192.0.2.1").bits, 12);
  // Its right answer to the earlier captcha, with the work that captcha
  // asked for, still passes.
  std::string nonce = nonceWithExactly(early.salt, 8);
  EXPECT_EQ(answer("192.0.2.1", early, nonce.c_str()), "true\n");
}

}  // namespace
}  // namespace tessaly
