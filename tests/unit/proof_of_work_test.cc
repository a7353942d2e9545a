// The proof of work: salts, the bit count's boundaries, nonces that are wrong, missing or reused,
// raised bits, and the endpoints that ask for it.
#include "captcha/proof_of_work.h"

#include <openssl/evp.h>

#include <array>
#include <atomic>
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

// The first nonce, counting up from `from`, whose hash with `salt` starts
// with exactly `bits` zero bits.
std::string nonceWithExactly(std::string_view salt, int bits, int from = 0) {
  for (int i = from;; ++i) {
    std::string nonce = std::to_string(i);
    if (ProofOfWork::zeroBits(salt, nonce) == bits) return nonce;
  }
}

TEST(ProofOfWork, SaltsAreTheKeysHmacOfTheIdentifier) {
  ProofOfWork a(kShared), b(kShared);
  ProofOfWork other({.bits = 8, .key = "another key"});
  ProofOfWork drawn1({.bits = 8}), drawn2({.bits = 8});
  std::string salt = a.saltFor("captcha-1");
  EXPECT_EQ(salt.size(), 64u);
  EXPECT_EQ(salt.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(b.saltFor("captcha-1"), salt) << "instances sharing a key derive the same salt";
  EXPECT_NE(a.saltFor("captcha-2"), salt);
  EXPECT_NE(other.saltFor("captcha-1"), salt);
  EXPECT_NE(drawn1.saltFor("captcha-1"), drawn2.saltFor("captcha-1"))
      << "a drawn key is each instance's own";
  // HMAC-SHA-256 as RFC 4231 defines it (its test case 2).
  ProofOfWork rfc({.bits = 1, .key = "Jefe"});
  EXPECT_EQ(rfc.saltFor("what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(ProofOfWork, ConcurrentSaltsAndRecordsAgreeWithOneThread) {
  ProofOfWork work({.bits = 4, .key = kShared.key, .raiseBits = 2},
                   [] { return std::chrono::steady_clock::time_point{}; });
  const std::string want = work.saltFor("captcha-1");
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) {
        mismatches += work.saltFor("captcha-1") != want;
        work.noteAnswer("client-" + std::to_string(i), false);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(work.bitsFor("client-" + std::to_string(i)), 6);
}

TEST(ProofOfWork, CountsLeadingZeroBitsOfTheHash) {
  const std::string salt = ProofOfWork(kShared).saltFor("id");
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
  ProofOfWork work(kShared);
  const std::string salt = work.saltFor("captcha-1");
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
    EXPECT_EQ(work.accepts("captcha-1", nonceWithExactly(salt, c.found), c.asked), c.accepted);
  }
}

TEST(ProofOfWork, RefusesAMissingALongOrAnotherCaptchasNonce) {
  ProofOfWork work(kShared);
  const std::string salt1 = work.saltFor("captcha-1");
  const std::string good = nonceWithExactly(salt1, 8);
  ASSERT_TRUE(work.accepts("captcha-1", good, 8));
  EXPECT_FALSE(work.accepts("captcha-1", "", 0)) << "a missing nonce shows no work at all";
  std::string longNonce(kMaxNonceBytes + 1, '0');
  EXPECT_FALSE(work.accepts("captcha-1", longNonce, 0));
  EXPECT_TRUE(work.accepts("captcha-1", std::string(kMaxNonceBytes, '0'), 0));
  // The work is bound to the captcha's salt: reused for another captcha it
  // is worth what any guess is (these fixed salts give a hash without it).
  ASSERT_LT(ProofOfWork::zeroBits(work.saltFor("captcha-2"), good), 8);
  EXPECT_FALSE(work.accepts("captcha-2", good, 8));
  // And to the key: another instance's salts are other salts.
  ProofOfWork stranger({.bits = 8, .key = "not the shared key"});
  EXPECT_FALSE(stranger.accepts("captcha-1", good, 8));
  EXPECT_TRUE(ProofOfWork(kShared).accepts("captcha-1", good, 8))
      << "an instance with the shared key accepts it";
}

TEST(ProofOfWork, RaisesTheBitsOfAClientThatMostlyFailsAndLowersThemLater) {
  std::chrono::steady_clock::time_point now{};
  ProofOfWork work({.bits = 10, .raiseBits = 4}, [&now] { return now; });
  const std::string bot = "192.0.2.7", person = "192.0.2.8", careful = "192.0.2.9";
  for (int i = 0; i < 7; ++i) work.noteAnswer(bot, false);
  EXPECT_EQ(work.bitsFor(bot), 10) << "seven answers are too few to judge";
  work.noteAnswer(bot, false);
  EXPECT_EQ(work.bitsFor(bot), 14);
  EXPECT_EQ(work.bitsFor(person), 10) << "others are not affected";
  // Mostly right: a person who sometimes misses a picture.
  for (int i = 0; i < 20; ++i) work.noteAnswer(careful, i % 3 != 0);
  EXPECT_EQ(work.bitsFor(careful), 10);
  // Failures fade: after a few half-lives a bot's record no longer counts.
  now += 4 * kFailureHalfLife;
  EXPECT_EQ(work.bitsFor(bot), 10);
  // Without a raise nothing is recorded or raised.
  ProofOfWork flat({.bits = 10});
  for (int i = 0; i < 50; ++i) flat.noteAnswer(bot, false);
  EXPECT_EQ(flat.bitsFor(bot), 10);
  // Base and raise together never pass the most bits there are.
  ProofOfWork steep({.bits = kMaxWorkBits - 1, .raiseBits = 8});
  for (int i = 0; i < 10; ++i) steep.noteAnswer(bot, false);
  EXPECT_EQ(steep.bitsFor(bot), kMaxWorkBits);
}

// A clock that stands still: answers keep their whole weight.
std::chrono::steady_clock::time_point stillClock() { return {}; }

TEST(ProofOfWork, RemembersABoundedNumberOfClients) {
  ProofOfWork work({.bits = 1, .raiseBits = 1}, stillClock);
  for (int i = 0; i < 8; ++i) work.noteAnswer("first", false);
  ASSERT_EQ(work.bitsFor("first"), 2);
  // As many other clients as it keeps: the first, least recently seen, goes.
  for (std::size_t i = 0; i < kMaxWorkClients; ++i) work.noteAnswer(std::to_string(i), true);
  EXPECT_EQ(work.bitsFor("first"), 1);
}

TEST(ProofOfWork, AFastClientsSearchFindsWhatTheServiceAccepts) {
  ProofOfWork work(kShared);
  for (int bits : {1, 8, 14}) {
    SCOPED_TRACE(bits);
    FoundNonce found = findNonce(work.saltFor("captcha-1"), bits);
    EXPECT_TRUE(work.accepts("captcha-1", found.nonce, bits));
    EXPECT_EQ(found.hashes, std::stoull(found.nonce) + 1);
    // Split between searchers: each keeps to its own nonces.
    FoundNonce odd = findNonce(work.saltFor("captcha-1"), bits, 1, 2);
    EXPECT_EQ(std::stoull(odd.nonce) % 2, 1u);
    EXPECT_TRUE(work.accepts("captcha-1", odd.nonce, bits));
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
    EXPECT_EQ(s.salt, work_.saltFor(s.id));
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
  std::string weak = nonceWithExactly(s.salt, 7);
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
  for (int i = 0; i < 8; ++i) EXPECT_EQ(answer("192.0.2.1", s, "0"), "false\n");
  Served raised = get("192.0.2.1");
  EXPECT_EQ(raised.bits, 12);
  EXPECT_EQ(get("192.0.2.2").bits, 8) << "another client";
  // Work of the base bits no longer passes for that client.
  std::string base = nonceWithExactly(raised.salt, 8);
  EXPECT_EQ(answer("192.0.2.1", raised, base.c_str()), "false\n");
  Served again = get("192.0.2.1");
  std::string enough = nonceWithExactly(again.salt, 12);
  EXPECT_EQ(answer("192.0.2.1", again, enough.c_str()), "true\n");
}

}  // namespace
}  // namespace tessaly
