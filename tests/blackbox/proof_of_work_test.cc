// The proof of work in the real binary: a key shared by instances and restarts, and the bots it is
// meant to slow.
#include "captcha/proof_of_work.h"

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "adapters/image_operations.h"
#include "adapters/png_encoder.h"
#include "base/file_io.h"
#include "captcha/work_key.h"
#include "store/mongo_store.h"
#include "store/records.h"
#include "support/captcha_client.h"
#include "support/find_record.h"
#include "support/service_fixture.h"
#include "support/test_env.h"

namespace tessaly {
namespace {

using testing::CaptchaClient;
using testing::ServiceFolder;
using testing::ServiceProcess;

// A captcha with the work its reply asked for.
struct Asked {
  testing::ServedCaptcha captcha;
  std::string salt;
  int bits = 0;
};

// The captcha of a reply to GET /captcha.
std::optional<Asked> parseAsked(const HttpReply& r) {
  // The reply as without the work, the work after "date", and the answer
  // window's members after the work.
  static const std::regex shape(
      R"re((\{"id":"[^"]+","imgs":\[[^\]]*\],"question":"leopard","date":""),"pow":\{"salt":"([0-9a-f]{64})","bits":(\d+)\}((?:,"(?:earliestAnswerMs|expiresIn)":\d+)*)\}\n)re");
  std::smatch m;
  if (!std::regex_match(r.body, m, shape)) {
    ADD_FAILURE() << r.body;
    return std::nullopt;
  }
  HttpReply plain = r;
  plain.body = m[1].str() + m[4].str() + "}\n";
  std::optional<testing::ServedCaptcha> c = CaptchaClient::parse(plain);
  if (!c) return std::nullopt;
  return Asked{*c, m[2], std::stoi(m[3])};
}

std::optional<Asked> fetch(const CaptchaClient& client) { return parseAsked(client.getCaptcha()); }

std::string answerBody(const std::string& id, const std::vector<std::int64_t>& selection,
                       const std::string& nonce) {
  std::string body = R"({"captchaid":")" + id + R"(","selection":[)";
  for (size_t i = 0; i < selection.size(); ++i)
    body += (i ? "," : "") + std::to_string(selection[i]);
  return body + R"(],"nonce":")" + nonce + "\"}";
}

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Two services on one database and one image folder, as behind a proxy;
// the second started once the first is up.
struct Pair {
  ServiceFolder first, second;
  std::unique_ptr<ServiceProcess> a, b;
  Pair(const std::string& database, const std::string& settingsA, const std::string& settingsB)
      : first(testing::testMongoAddress(), database),
        second(testing::testMongoAddress(), database) {
    testing::writeSizedCategories(first.dir());
    std::filesystem::create_directory_symlink(first.dir().file("images"),
                                              second.dir().file("images"));
    first.addSettings(settingsA);
    second.addSettings(settingsB);
    a = first.startAndWait();
    b = second.startAndWait();
  }
};

std::string workSettings(int bits, const char* key) {
  std::string settings = R"("uuidSource":"internal","proofOfWork":")" + std::to_string(bits) + "\"";
  if (key != nullptr) settings += std::string(R"(,"proofOfWorkKey":")") + key + "\"";
  return settings;
}

TEST(ProofOfWorkService, InstancesOnOneStoreShareTheKeptKeyUnlessGivenKeysOfTheirOwn) {
  TESSALY_REQUIRE_MONGO();
  constexpr int kBits = 16;
  struct Case {
    const char* what;
    const char* keyA;  // nullptr: none configured
    const char* keyB;
    const char* verdict;  // of the second instance on the first one's captcha
    const char* logA;     // the start-up line of each
    const char* logB;
  };
  const Case cases[] = {
      {"a shared key", "the key both instances are given", "the key both instances are given",
       "true\n", "proof of work key: configured", "proof of work key: configured"},
      {"no key: the one kept in the store", nullptr, nullptr, "true\n",
       "proof of work key: drawn and stored", "proof of work key: from the store"},
      {"keys of their own", "the first instance's own key", "the second instance's own key",
       "false\n", "proof of work key: configured", "proof of work key: configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pair pair(testing::uniqueDatabaseName("pow"), workSettings(kBits, c.keyA),
              workSettings(kBits, c.keyB));
    ASSERT_TRUE(pair.a && pair.b) << "a service did not come up";
    EXPECT_TRUE(pair.a->waitForOutput(c.logA)) << pair.a->stdoutText();
    EXPECT_TRUE(pair.b->waitForOutput(c.logB)) << pair.b->stdoutText();
    const CaptchaClient onFirst(pair.first.port()), onSecond(pair.second.port());
    std::optional<Asked> asked = fetch(onFirst);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->bits, kBits);
    std::optional<std::vector<std::int64_t>> right = onSecond.solve(asked->captcha);
    ASSERT_TRUE(right);
    std::string nonce = findNonce(asked->salt, kBits).nonce;
    EXPECT_EQ(
        httpPost(pair.second.port(), "/answer", answerBody(asked->captcha.id, *right, nonce)).body,
        c.verdict);
    EXPECT_EQ(
        httpPost(pair.first.port(), "/answer", answerBody(asked->captcha.id, *right, nonce)).body,
        "true\n")
        << "the instance that made it accepts its own salt's work";
    // The key itself is never logged.
    for (const char* key : {c.keyA, c.keyB}) {
      if (key == nullptr) continue;
      EXPECT_EQ(pair.a->stdoutText().find(key), std::string::npos);
      EXPECT_EQ(pair.b->stdoutText().find(key), std::string::npos);
    }
  }
}

TEST(ProofOfWorkService, ARightAnswerToACaptchaTakenBeforeARestartPassesAfterIt) {
  TESSALY_REQUIRE_MONGO();
  constexpr int kBits = 12;
  ServiceFolder folder;
  testing::writeSizedCategories(folder.dir());
  folder.addSettings(workSettings(kBits, nullptr));
  std::unique_ptr<ServiceProcess> before = folder.startAndWait();
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->waitForOutput("proof of work key: drawn and stored"));
  const CaptchaClient client(folder.port());
  std::optional<Asked> asked = fetch(client);
  ASSERT_TRUE(asked);
  std::optional<std::vector<std::int64_t>> right = client.solve(asked->captcha);
  ASSERT_TRUE(right);
  before->sendSignal(SIGTERM);
  ASSERT_EQ(before->waitExit(), 0);
  before.reset();

  std::unique_ptr<ServiceProcess> after = folder.startAndWait();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->waitForOutput("proof of work key: from the store"));
  std::string nonce = findNonce(asked->salt, kBits).nonce;
  EXPECT_EQ(httpPost(folder.port(), "/answer", answerBody(asked->captcha.id, *right, nonce)).body,
            "true\n");
}

TEST(ProofOfWorkService, AStoreWithoutAUsableKeyLeavesAnInstanceItsOwnKeyAndAWarning) {
  TESSALY_REQUIRE_MONGO();
  ServiceFolder folder;
  std::unique_ptr<MongoStore> store;
  ASSERT_FALSE(
      MongoStore::connect(MongoConfig{testing::testMongoAddress(), folder.database()}, {}, store));
  Document stored;
  ASSERT_FALSE(store->insertOnce(
      kServiceKeysCollection, kWorkKeyId,
      Document{.elements = {{"name", Value::Text(kWorkKeyId)}, {"key", Value::Text("short")}}},
      stored));
  testing::writeSizedCategories(folder.dir());
  folder.addSettings(workSettings(12, nullptr));
  std::unique_ptr<ServiceProcess> service = folder.startAndWait();
  ASSERT_TRUE(service) << "the service comes up all the same";
  EXPECT_TRUE(service->waitForOutput(
      "warning: proof of work key: the document \"proofOfWork\" of servicekeys holds no key of at "
      "least 16 characters: a key drawn for this process alone"))
      << service->stdoutText();
  // It judges its own captchas.
  const CaptchaClient client(folder.port());
  std::optional<Asked> asked = fetch(client);
  ASSERT_TRUE(asked);
  std::optional<std::vector<std::int64_t>> right = client.solve(asked->captcha);
  ASSERT_TRUE(right);
  const std::string nonce = findNonce(asked->salt, asked->bits).nonce;
  EXPECT_EQ(httpPost(folder.port(), "/answer", answerBody(asked->captcha.id, *right, nonce)).body,
            "true\n");
}

// Twelve wide leopards and twelve tall cats: a strong serve keeps the shape.
void writeShapedCategories(const testing::TempDir& dir) {
  for (int i = 0; i < 24; ++i) {
    const bool leopard = i < 12;
    PngImage img{.width = leopard ? 192u : 48u, .height = leopard ? 48u : 192u};
    img.samples.resize(std::size_t{img.width} * img.height * 3);
    for (std::size_t k = 0; k < img.samples.size(); ++k) {
      img.samples[k] = static_cast<std::uint8_t>(k * (7 + i) + k / 97);
    }
    std::string png;
    ASSERT_FALSE(encodePng(img, png));
    dir.write(std::string("images/") + (leopard ? "leopard/" : "cat/") + std::to_string(i) + ".png",
              png);
  }
}

// The right selection, read from the shapes of the pictures as served.
std::optional<std::vector<std::int64_t>> solveByShape(std::uint16_t port,
                                                      const testing::ServedCaptcha& c) {
  std::vector<std::int64_t> selection;
  for (const std::string& name : c.pictures) {
    HttpReply r = httpGet(port, "/image/" + name);
    if (r.status != 200) return std::nullopt;
    std::optional<DecodeResult> picture = dataToImage(r.body, "jpg");
    if (!picture || picture->error) return std::nullopt;
    selection.push_back(picture->picture.width > picture->picture.height ? 1 : 0);
  }
  return selection;
}

TEST(ProofOfWorkService, UnderTheRecommendedSettingsAClientRaisedSinceItTookACaptchaStillPassesIt) {
  TESSALY_REQUIRE_MONGO();
  ServiceFolder folder;
  writeShapedCategories(folder.dir());
  folder.addSettings(testing::exampleSettingMembers());
  std::unique_ptr<ServiceProcess> service = folder.startAndWait();
  ASSERT_TRUE(service);
  const CaptchaClient client(folder.port());
  std::optional<Asked> early = fetch(client);
  ASSERT_TRUE(early);
  const auto tookIt = std::chrono::steady_clock::now();
  ASSERT_EQ(early->bits, 18);
  std::optional<std::vector<std::int64_t>> right = solveByShape(folder.port(), early->captcha);
  ASSERT_TRUE(right);
  ASSERT_EQ(right->size(), 9u);

  // Eight answers without the work, to another captcha, raise the client.
  std::optional<Asked> other = fetch(client);
  ASSERT_TRUE(other);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(httpPost(folder.port(), "/answer", answerBody(other->captcha.id, *right, "0")).body,
              "false\n");
  }
  std::optional<Asked> raised = fetch(client);
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->bits, 22);

  // Past the shortest answer time (whole seconds: two of them are always
  // enough), the earlier captcha's right answer with the work it asked for.
  std::this_thread::sleep_until(tookIt + std::chrono::milliseconds(2050));
  const std::string nonce = findNonce(early->salt, early->bits).nonce;
  EXPECT_EQ(httpPost(folder.port(), "/answer", answerBody(early->captcha.id, *right, nonce)).body,
            "true\n");
}

// The bots: one that looks at every picture (it reads the categories from
// the picture sizes, as a perfect classifier would) but skips the work, and
// one that guesses blind but does the work, as fast as a native client can.
TEST(ProofOfWorkService,
     ABotThatSkipsTheWorkPassesNothingAndOneThatDoesItPaysItsHashesForEveryGuess) {
  TESSALY_REQUIRE_MONGO();
  constexpr int kBits = 12;
  constexpr int kCaptchas = 64;
  ServiceFolder folder;
  testing::writeSizedCategories(folder.dir());
  folder.addSettings(R"("uuidSource":"internal","answerOnce":"true","proofOfWork":")" +
                     std::to_string(kBits) + "\"");
  std::unique_ptr<ServiceProcess> service = folder.startAndWait();
  ASSERT_TRUE(service);
  const CaptchaClient client(folder.port());
  HttpReply script = httpGet(folder.port(), "/pow-worker.js");
  EXPECT_EQ(script.status, 200) << "the search is served wherever work is asked for";
  EXPECT_EQ(headerOr(script, "Content-Type"), "text/javascript; charset=utf-8");

  int lookingPasses = 0;
  for (int i = 0; i < 8; ++i) {
    std::optional<Asked> asked = fetch(client);
    ASSERT_TRUE(asked);
    std::optional<std::vector<std::int64_t>> right = client.solve(asked->captcha);
    ASSERT_TRUE(right);
    for (const char* guess : {"", "0", "12345"}) {
      lookingPasses +=
          httpPost(folder.port(), "/answer", answerBody(asked->captcha.id, *right, guess)).body ==
          "true\n";
    }
  }
  EXPECT_EQ(lookingPasses, 0) << "right selections without the work";

  std::mt19937 random(7);
  int blindPasses = 0;
  std::uint64_t hashes = 0;
  double cpu = 0;
  for (int i = 0; i < kCaptchas; ++i) {
    std::optional<Asked> asked = fetch(client);
    ASSERT_TRUE(asked);
    std::vector<std::int64_t> guess(6);
    for (std::int64_t& g : guess) g = static_cast<std::int64_t>(random() % 2);
    double before = threadCpuSeconds();
    FoundNonce found = findNonce(asked->salt, asked->bits);
    cpu += threadCpuSeconds() - before;
    hashes += found.hashes;
    blindPasses +=
        httpPost(folder.port(), "/answer", answerBody(asked->captcha.id, guess, found.nonce))
            .body == "true\n";
  }
  // Each guess cost the work: 2^bits hashes on average. A total below a
  // quarter of that over 64 captchas would take luck no search has.
  EXPECT_GE(hashes, (std::uint64_t{kCaptchas} << kBits) / 4);
  // Two categories, six pictures: a blind guess passes one time in 64.
  EXPECT_LE(blindPasses, 8);
  double perHash = cpu / static_cast<double>(hashes);
  std::printf(
      "blind bot at %d bits: %d of %d passed, %llu hashes, %.3f CPU s (%.0f ns a hash);"
      " at 18 bits a blind pass of six balanced pictures costs 64 x 2^18 hashes = %.1f CPU s\n",
      kBits, blindPasses, kCaptchas, static_cast<unsigned long long>(hashes), cpu, perHash * 1e9,
      perHash * 64 * (1 << 18));
}

// A request from `client`, as the trusted proxy on 127.0.0.1 forwards it.
HttpReply forwarded(std::uint16_t port, const std::string& client, const std::string& method,
                    const std::string& target, const std::string& body = "") {
  return httpExchange(port,
                      method + " " + target + " HTTP/1.1\r\nHost: t\r\nX-Forwarded-For: " + client +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                      std::chrono::seconds(20));
}

// GET /captcha for `client`, once its per-minute limit lets it (a 429 is
// asked again after its Retry-After, a few times at most).
std::optional<Asked> takeAs(std::uint16_t port, const std::string& client) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    HttpReply r = forwarded(port, client, "GET", "/captcha");
    if (r.status != 429) return parseAsked(r);
    std::this_thread::sleep_for(std::chrono::seconds(std::stoi(headerOr(r, "Retry-After"))));
  }
  ADD_FAILURE() << "still limited";
  return std::nullopt;
}

// A client that always answers right: it reads the solution from the store.
class RightAnswers {
 public:
  explicit RightAnswers(const ServiceFolder& folder) {
    EXPECT_FALSE(MongoStore::connect(MongoConfig{testing::testMongoAddress(), folder.database()},
                                     {}, store_));
  }
  std::vector<std::int64_t> selection(const std::string& id) const {
    CaptchaSol sol;
    EXPECT_FALSE(findRecord(Collection{store_.get(), "captchassolutions"}, "id", id, sol));
    std::vector<std::int64_t> out;
    for (const std::string& c : sol.ImgsSolution) out.push_back(c == sol.Question ? 1 : 0);
    return out;
  }
  // POST /answer from `client` with the right selection and the work.
  std::string answer(std::uint16_t port, const std::string& client, const Asked& a) const {
    const std::string nonce = findNonce(a.salt, a.bits).nonce;
    return forwarded(port, client, "POST", "/answer",
                     answerBody(a.captcha.id, selection(a.captcha.id), nonce))
        .body;
  }

 private:
  std::unique_ptr<MongoStore> store_;
};

// The bits each take was asked for.
std::vector<int> bitsOf(const std::vector<Asked>& taken) {
  std::vector<int> out;
  for (const Asked& a : taken) out.push_back(a.bits);
  return out;
}

// At the recommended thresholds (the base lowered to 4 bits so that the
// work is quick): a person pays the base, and so does an address up to its
// thirtieth captcha of the hour; six bits more to its sixtieth, and the
// sixty-first pays twelve more, what 30 bits are over 18.
TEST(ProofOfWorkService,
     UnderTheRecommendedSettingsTheSixtyFirstCaptchaOfAnHourPaysTwelveBitsMore) {
  TESSALY_REQUIRE_MONGO();
  ServiceFolder folder;
  writeShapedCategories(folder.dir());
  folder.useExampleSettings(R"("proofOfWork":"4","accessLog":"")");
  std::unique_ptr<ServiceProcess> service = folder.startAndWait();
  ASSERT_TRUE(service);
  EXPECT_TRUE(service->waitForOutput(
      "proofOfWorkVolume=30/300 proofOfWorkVolumeCap=12 proofOfWorkVolumeStep=6"))
      << service->stdoutText();
  const RightAnswers bot(folder);
  std::vector<Asked> person;
  for (int i = 0; i < 6; ++i) {
    std::optional<Asked> a = takeAs(folder.port(), "198.51.100.7");
    ASSERT_TRUE(a);
    person.push_back(*a);
  }
  EXPECT_EQ(bitsOf(person), std::vector<int>(6, 4));
  std::vector<Asked> taken;
  for (int i = 0; i < 61; ++i) {
    std::optional<Asked> a = takeAs(folder.port(), "192.0.2.10");
    ASSERT_TRUE(a);
    taken.push_back(*a);
  }
  std::vector<int> want(30, 4);
  want.insert(want.end(), 30, 10);
  want.push_back(16);
  EXPECT_EQ(bitsOf(taken), want);
  // Its right answers, each with the work its captcha asked for, pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(2050));
  for (const Asked* a : {&taken.front(), &taken[30], &taken[59], &taken.back(), &person.front()}) {
    EXPECT_EQ(bot.answer(folder.port(), a == &person.front() ? "198.51.100.7" : "192.0.2.10", *a),
              "true\n");
  }
}

// With a surge factor of 2 on the floor of 600 an hour (the base lowered
// to 4 bits): past 1,200 captchas an hour over the last minutes, 100 taken
// at once, every captcha asks the recommended six bits more, however few
// its own client took, and its right answer passes.
TEST(ProofOfWorkService, UnderTheRecommendedSettingsASurgeOfTheWholeServiceRaisesEveryClient) {
  TESSALY_REQUIRE_MONGO();
  ServiceFolder folder;
  writeShapedCategories(folder.dir());
  folder.useExampleSettings(R"("proofOfWork":"4","proofOfWorkSurge":"2/600","accessLog":"")");
  std::unique_ptr<ServiceProcess> service = folder.startAndWait();
  ASSERT_TRUE(service);
  EXPECT_TRUE(service->waitForOutput("proofOfWorkSurge=2/600")) << service->stdoutText();
  const RightAnswers bot(folder);
  // One captcha from each of 130 addresses, each in a /24 of its own.
  std::vector<Asked> taken;
  for (int i = 0; i < 130; ++i) {
    std::optional<Asked> a = takeAs(folder.port(), "10." + std::to_string(i) + ".0.7");
    ASSERT_TRUE(a);
    taken.push_back(*a);
  }
  // The 101st counts 1,212 an hour, less what the seconds of the run took
  // off: the bits rise there or soon after.
  for (int i = 0; i < 95; ++i) EXPECT_EQ(taken[i].bits, 4) << i;
  for (int i = 110; i < 130; ++i) EXPECT_EQ(taken[i].bits, 10) << i;
  std::optional<Asked> fresh = takeAs(folder.port(), "198.51.100.7");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->bits, 10);
  std::this_thread::sleep_for(std::chrono::milliseconds(2050));
  EXPECT_EQ(bot.answer(folder.port(), "198.51.100.7", *fresh), "true\n");
  EXPECT_EQ(bot.answer(folder.port(), "10.0.0.7", taken.front()), "true\n");
}

// Under the example configuration with `members` (the base bits and the
// step): an address's and a /24's captchas rise by `step` bits for each
// doubling past 4 and 40, up to the example's cap of 12, its right answers
// pass, and the scores tell the heavy client from a person.
void checkVolumeCurve(const std::string& members, int base, int step) {
  ServiceFolder folder;
  writeShapedCategories(folder.dir());
  const std::string secret = "the site's secret for the volume test";
  folder.useExampleSettings(members + R"("proofOfWorkVolume":"4/40","accessLog":"",)" +
                            R"("siteSecret":")" + secret + "\"");
  std::unique_ptr<ServiceProcess> service = folder.startAndWait();
  ASSERT_TRUE(service);
  const RightAnswers bot(folder);
  const std::uint16_t port = folder.port();

  // One address: 4 at the base, then 4 a step up, 8 two steps up, 4 three.
  std::vector<Asked> heavy;
  for (int i = 0; i < 20; ++i) {
    std::optional<Asked> a = takeAs(port, "192.0.2.10");
    ASSERT_TRUE(a);
    heavy.push_back(*a);
  }
  std::vector<int> rising;
  for (int steps : {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3}) {
    rising.push_back(base + std::min(steps * step, 12));  // the example's cap
  }
  EXPECT_EQ(bitsOf(heavy), rising);
  // Fourteen addresses of one /24, three captchas each, none past its own
  // threshold: the network's 41st and 42nd captchas pay a step more, and so
  // does the first of a fresh address there; the next /24 over does not.
  std::vector<int> network;
  for (int i = 0; i < 14; ++i) {
    for (int k = 0; k < 3; ++k) {
      std::optional<Asked> a = takeAs(port, "203.0.113." + std::to_string(10 + i));
      ASSERT_TRUE(a);
      network.push_back(a->bits);
    }
  }
  std::vector<int> want(40, base);
  want.insert(want.end(), {base + step, base + step});
  EXPECT_EQ(network, want);
  std::optional<Asked> neighbour = takeAs(port, "203.0.113.200");
  std::optional<Asked> nextOver = takeAs(port, "203.0.114.1");
  std::optional<Asked> person = takeAs(port, "198.51.100.7");
  ASSERT_TRUE(neighbour && nextOver && person);
  EXPECT_EQ(neighbour->bits, base + step);
  EXPECT_EQ(nextOver->bits, base);
  EXPECT_EQ(person->bits, base);

  // Past the shortest answer time, every right answer passes.
  std::this_thread::sleep_for(std::chrono::milliseconds(2050));
  for (const Asked& a : heavy) EXPECT_EQ(bot.answer(port, "192.0.2.10", a), "true\n");
  EXPECT_EQ(bot.answer(port, "198.51.100.7", *person), "true\n");

  const auto verify = [&](const Asked& a, bool scored) {
    return httpPost(port, "/verify",
                    R"({"captchaid":")" + a.captcha.id + R"(","secret":")" + secret + "\"" +
                        (scored ? R"(,"score":true})" : "}"))
        .body;
  };
  // The score: the heavy client's volume (20 against 4: three bits) and,
  // for a captcha issued raised, its raised work; the person has neither.
  static const std::regex scored(
      R"re(\{"success":true,"score":(0|1|0\.\d),"reasons":\[((?:"[a-z-]+",?)*)\]\}\n)re");
  std::smatch m;
  const std::string first = verify(heavy.front(), true);
  ASSERT_TRUE(std::regex_match(first, m, scored)) << first;
  EXPECT_NE(m[2].str().find("\"high-volume\""), std::string::npos) << first;
  EXPECT_EQ(m[2].str().find("\"raised-work\""), std::string::npos) << "issued at the base";
  const std::string last = verify(heavy.back(), true);
  ASSERT_TRUE(std::regex_match(last, m, scored)) << last;
  EXPECT_NE(m[2].str().find("\"high-volume\",\"raised-work\""), std::string::npos) << last;
  EXPECT_LE(std::stod(m[1].str()), 0.6) << last;
  const std::string human = verify(*person, true);
  ASSERT_TRUE(std::regex_match(human, m, scored)) << human;
  EXPECT_EQ(m[2].str().find("volume"), std::string::npos) << human;
  EXPECT_EQ(m[2].str().find("raised"), std::string::npos) << human;
  EXPECT_GE(std::stod(m[1].str()), 0.7) << human;
  std::printf("scored verdicts: the heavy client's first %s, its last %s, the person's %s",
              first.c_str(), last.c_str(), human.c_str());
  // Spent: the second verification fails, scored or not; without "score"
  // the reply is the plain verdict it always was.
  EXPECT_EQ(verify(heavy.back(), true), "{\"success\":false,\"score\":0,\"reasons\":[]}\n");
  EXPECT_EQ(verify(heavy.back(), false), "false\n");
  EXPECT_EQ(verify(heavy[1], false), "true\n");
}

// Thresholds lowered to 4 an address and 40 a network so that a test takes
// few captchas, and a site secret; at a bit a doubling on 12 bits and at
// the recommended six bits a doubling on 8, few enough to solve at once,
// enough that the work of one bit count matches another's by chance only
// 2^-12 of the time (the pass record keeps the bits the work was shown
// for): the bits rise by the step for each doubling begun, for an address
// and for the addresses of one /24, and the scores of the passes tell the
// volume apart from a person.
TEST(ProofOfWorkService,
     UnderTheRecommendedSettingsEachDoublingOfVolumeAddsItsStepAndTheScoreTellsIt) {
  TESSALY_REQUIRE_MONGO();
  struct Row {
    const char* what;
    const char* members;
    int base;
    int step;
  };
  const Row rows[] = {
      {"a bit a doubling", R"("proofOfWork":"12","proofOfWorkVolumeStep":"1",)", 12, 1},
      {"the recommended six bits a doubling", R"("proofOfWork":"8",)", 8, 6},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    checkVolumeCurve(row.members, row.base, row.step);
  }
}

}  // namespace
}  // namespace tessaly
