// Several sites on one service: tessaly-sites and the real binary under the example configuration,
// each site's captchas verified by its own secret only.
#include <chrono>
#include <csignal>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "captcha/proof_of_work.h"
#include "store/mongo_store.h"
#include "store/records.h"
#include "store/store.h"
#include "support/captcha_client.h"
#include "support/find_record.h"
#include "support/http_client.h"
#include "support/service_fixture.h"
#include "support/shell_run.h"
#include "support/stored_answer.h"
#include "support/test_env.h"

namespace tessaly {
namespace {

// The secret is the "siteSecret" setting and belongs to captchas taken without a site key. It has
// only letters, digits and hyphens, so siteVerify() can put it in a form unescaped.
constexpr const char* kUnnamedSecret = "the-unnamed-sites-secret-0123456789";
// This is a full origin, scheme included, so it serves both as a --host argument and as an Origin
// header.
constexpr const char* kShop = "https://shop.example";

using CommandRun = testing::ShellRun;

// Runs tessaly-sites with `args` in `dir`, its standard output and error together.
CommandRun sitesCommand(const testing::TempDir& dir, const std::string& args) {
  // The command runs inside `dir` because it reads its configuration, such as mongodbConfig.json,
  // from the working directory. `args` is left unquoted so that the shell splits it into words.
  return testing::runShell("cd '" + dir.path() + "' && '" TESSALY_SITES "' " + args + " 2>&1");
}

// The value after "name: " on a line of `text`.
std::string lineValue(const std::string& text, const std::string& name) {
  std::smatch m;
  // The name must start a line, so asking for "secret" does not match those words in the middle of
  // another line. With no match the result is empty, which the callers' length checks then catch.
  if (std::regex_search(text, m, std::regex("(^|\n)" + name + ": ([A-Za-z0-9_-]+)"))) return m[2];
  return {};
}

// The pair is taken from what "add" prints. The secret has to be kept from there, since "list"
// does not show it.
struct NewSite {
  std::string key, secret;
};

using Taken = testing::TakenCaptcha;

// Sites are managed by the real command and the service is driven over HTTP; both work on the
// database that store_ is also connected to. The tests add their sites before starting the
// service, and changes made while it runs are followed by rereadSites().
class Sites : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSALY_REQUIRE_MONGO();
    testing::writeSizedCategories(folder_.dir());
    folder_.useExampleSettings(siteSettings());
    ASSERT_FALSE(MongoStore::connect(MongoConfig{testing::testMongoAddress(), folder_.database()},
                                     MongoTimeouts{}, store_));
  }

  // Site keys and the unnamed site's secret, over the example settings.
  static std::string siteSettings() {
    // The result is a run of JSON members without braces, so a test can append more after a comma,
    // as the audio test does.
    return std::string(R"("siteKeys":"true","siteSecret":")") + kUnnamedSecret + "\"";
  }

  // `hosts` holds whole options, such as "--host a --host b", so one site can be given several.
  NewSite add(const std::string& hosts) {
    const CommandRun run = sitesCommand(folder_.dir(), "add " + hosts);
    EXPECT_EQ(run.status, 0) << run.output;
    NewSite s{lineValue(run.output, "sitekey"), lineValue(run.output, "secret")};
    // These are floors on length, not exact sizes: a key or secret that is missing from the output
    // comes back empty and fails here, with the output shown.
    EXPECT_GE(s.key.size(), 20u) << run.output;
    EXPECT_GE(s.secret.size(), 32u) << run.output;
    return s;
  }

  // `key` goes into the query as it is, so a key with special bytes must come already
  // percent-escaped. An empty key drops the parameter, which asks for a captcha of the unnamed
  // site.
  HttpReply captchaFor(const std::string& key, const std::string& pageHeaders) {
    const std::string target = key.empty() ? "/captcha" : "/captcha?sitekey=" + key;
    return httpExchange(folder_.port(), "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + pageHeaders +
                                            "Connection: close\r\n\r\n");
  }

  // The origin must be one the key's site allows, or the reply is a 403; that is why captchas of
  // the other site are taken with its own origin.
  Taken take(const std::string& key, const std::string& origin = kShop) {
    HttpReply r = captchaFor(key, "Origin: " + origin + "\r\n");
    EXPECT_EQ(r.status, 200) << r.body;
    return testing::takenCaptcha(r.body);
  }

  // Answers `t` right from the shop's page, the referee knowing the solution.
  std::string answer(const Taken& t) {
    const std::string body =
        testing::storedAnswerBody(Collection{store_.get(), "captchassolutions"}, t);
    // The Origin is the shop's even when the captcha belongs to the other site or to none. Those
    // answers are expected to count as well, so what separates the sites in these tests is the
    // secret at verification.
    return httpExchange(folder_.port(),
                        "POST /answer HTTP/1.1\r\nHost: t\r\nOrigin: " + std::string(kShop) +
                            "\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body)
        .body;
  }

  // The error codes of a /siteverify of `id` under `secret`, "pass" for a pass.
  std::string siteVerify(const std::string& id, const std::string& secret) {
    // Nothing is escaped here, which works because lineValue() takes only letters, digits, "_" and
    // "-" into a secret.
    const std::string body = "secret=" + secret + "&response=" + id;
    HttpReply r =
        httpExchange(folder_.port(),
                     "POST /siteverify HTTP/1.1\r\nHost: t\r\nContent-Type: "
                     "application/x-www-form-urlencoded\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    if (r.body.starts_with(R"({"success":true)")) return "pass";
    std::smatch m;
    // The codes keep their JSON quotes, so callers compare with "invalid-input-secret" in quotes.
    // If the reply has no such list, the whole body is returned and shows up in the failed
    // comparison.
    if (std::regex_search(r.body, m, std::regex(R"re("error-codes":\[([^\]]*)\])re"))) return m[1];
    return r.body;
  }

  // Sends SIGHUP and waits until the sites are read again, `count` of them.
  void rereadSites(std::size_t count) {
    ++hangups_;
    service_->sendSignal(SIGHUP);
    // The hangups before this one each said so once already.
    const std::string earlier =
        "(sites: \\d+ read again[^]*){" + std::to_string(hangups_ - 1) + "}";
    // The pattern first steps over one line for each earlier hangup. At the second call with a
    // count of 1 it asks for one "read again" line, then any text, then "sites: 1 read again".
    // Without that prefix a line left by an earlier hangup with the same count would end the wait
    // too soon. "[^]*" is used because "." does not match a newline.
    ASSERT_TRUE(service_->waitForOutputMatching(
        std::regex(earlier + "sites: " + std::to_string(count) + " read again")))
        << service_->stdoutText();
  }

  testing::ServiceFolder folder_;
  std::unique_ptr<MongoStore> store_;
  std::unique_ptr<testing::ServiceProcess> service_;
  // Counts the signals sent to service_. GoogleTest builds a new fixture for each test, so it
  // starts from zero along with the new process.
  int hangups_ = 0;
};

// The steps build on one another: the captchas are taken and answered while the shop's first
// secret is in force, some are spent before the rotation, and two are kept to be verified after
// it. The removal comes last, since no shop captcha can be asked for afterwards.
TEST_F(Sites, EachSitesCaptchasPassOnlyUnderItsOwnSecretThroughARotationAndARemoval) {
  const NewSite shop = add(std::string("--host ") + kShop + " --host Localhost");
  const NewSite other = add("--host other.example");
  service_ = folder_.startAndWait();
  ASSERT_TRUE(service_) << "the service did not come up";

  {
    SCOPED_TRACE("who may ask for a captcha under a key");
    struct Case {
      const char* what;
      std::string key, page;
      int status;
      std::string body;  // expected exactly unless empty
    };
    // A page that may not use the key gets 403, while a key that does not exist gets 400 whatever
    // the page. A request with neither Origin nor Referer is let through as coming from a server,
    // but "Origin: null" shows that a browser page sent it, so it needs a referer that names an
    // allowed page.
    const Case cases[] = {
        {"the shop's origin", shop.key, std::string("Origin: ") + kShop + "\r\n", 200, ""},
        {"a page of the shop by its referer", shop.key, "Referer: http://localhost:3000/a\r\n", 200,
         ""},
        {"no page at all: a back end", shop.key, "", 200, ""},
        {"a hidden origin named by its referer", shop.key,
         std::string("Origin: null\r\nReferer: ") + kShop + "/cart\r\n", 200, ""},
        // A sandboxed frame on any page, sent without a referer: a page of
        // unknown origin that reads the reply, not a back end.
        {"a hidden origin without a referer", shop.key, "Origin: null\r\n", 403,
         "page not allowed for this site key\n"},
        {"a hidden origin with another page's referer", shop.key,
         "Origin: null\r\nReferer: https://evil.example/frame\r\n", 403,
         "page not allowed for this site key\n"},
        {"another origin", shop.key, "Origin: https://evil.example\r\n", 403,
         "page not allowed for this site key\n"},
        {"the shop's host by another scheme than its origin", shop.key,
         "Origin: http://shop.example\r\n", 403, "page not allowed for this site key\n"},
        {"another site's page", other.key, std::string("Origin: ") + kShop + "\r\n", 403,
         "page not allowed for this site key\n"},
        {"an unknown key", "NoSuchSiteKey0123456789", std::string("Origin: ") + kShop + "\r\n", 400,
         "unknown site key\n"},
        {"an unknown key with bytes that would break a log line", "%22%0A192.0.2.8+-+-",
         std::string("Origin: ") + kShop + "\r\n", 400, "unknown site key\n"},
        {"no key: the unnamed site, as always", "", "Origin: https://evil.example\r\n", 200, ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      HttpReply r = captchaFor(c.key, c.page);
      EXPECT_EQ(r.status, c.status) << r.body;
      if (!c.body.empty()) {
        EXPECT_EQ(r.body, c.body);
      }
      // Without this header a browser keeps the reply from a script of another origin.
      if (c.status == 403) {
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), nullptr) << "a refusal a page reads";
      }
      // The allowed origin must be the one sent, not "*". 8 is the length of "Origin: ", and the
      // value ends at the first "\r": for the shop that is position 28, so 20 characters are
      // compared. A Referer on the next line is left out, and a hidden origin is expected back as
      // "null".
      if (c.status == 200 && c.page.starts_with("Origin")) {
        ASSERT_NE(r.header("Access-Control-Allow-Origin"), nullptr);
        EXPECT_EQ(*r.header("Access-Control-Allow-Origin"),
                  c.page.substr(8, c.page.find('\r') - 8));
      }
      // With a key the reply depends on the Origin, so a shared cache must keep the replies apart
      // by it. Refusals are held to this too, or one page's 403 could be served to another.
      if (!c.key.empty()) {
        ASSERT_NE(r.header("Vary"), nullptr);
        EXPECT_EQ(*r.header("Vary"), "Origin");
      }
    }
  }

  // `first` is tried with foreign secrets and then spent, `second` is kept for the old secret
  // after the rotation, and `third` for the new one. `unnamed` is taken without a key.
  const Taken first = take(shop.key), second = take(shop.key), third = take(shop.key),
              unnamed = take("");
  // A farm: the other site's pages get their captchas solved, and the bot
  // sends their identifiers on with the shop's form, whose back end
  // verifies them with the shop's secret. Under one shared secret each passed.
  constexpr int kFarmed = 8;
  std::vector<Taken> farmed;
  for (int i = 0; i < kFarmed; ++i) farmed.push_back(take(other.key, "https://other.example"));
  // Past the example's minimum answer time: over one whole second by the store's clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  // The single wait above covers the whole batch, since all of these captchas were taken before
  // it.
  for (const Taken* t : {&first, &second, &third, &unnamed}) ASSERT_EQ(answer(*t), "true\n");
  for (const Taken& t : farmed) ASSERT_EQ(answer(t), "true\n");
  int replayed = 0, own = 0;
  // The shop's secret is tried on the whole batch before the right one. If a refusal used up the
  // pass, the second loop would count fewer than kFarmed.
  for (const Taken& t : farmed) replayed += siteVerify(t.id, shop.secret) == "pass";
  for (const Taken& t : farmed) own += siteVerify(t.id, other.secret) == "pass";
  std::cout << "figures: farmed passes verified under the shop's secret: " << replayed << " of "
            << kFarmed << "; under their own site's afterwards: " << own << " of " << kFarmed
            << "\n";
  EXPECT_EQ(replayed, 0);
  EXPECT_EQ(own, kFarmed) << "a refused replay leaves the pass for its own site";

  // The refusals come first on purpose: `first` and `unnamed` must survive them, which the passes
  // below prove.
  EXPECT_EQ(siteVerify(first.id, other.secret), R"("invalid-input-secret")")
      << "another site's secret";
  EXPECT_EQ(siteVerify(first.id, kUnnamedSecret), R"("invalid-input-secret")")
      << "the unnamed site's secret";
  EXPECT_EQ(siteVerify(unnamed.id, shop.secret), R"("invalid-input-secret")")
      << "a site's secret for a captcha made without a key";
  EXPECT_EQ(siteVerify(first.id, shop.secret), "pass") << "its own, after the others failed";
  EXPECT_EQ(siteVerify(first.id, shop.secret), R"("timeout-or-duplicate")") << "once only";
  EXPECT_EQ(siteVerify(unnamed.id, kUnnamedSecret), "pass");
  {
    // `third` has been answered right, so the "false" can only come from its belonging to a named
    // site. The attempt must leave it unspent, as it is verified once more after the rotation.
    const std::string body =
        R"({"captchaid":")" + third.id + R"(","secret":")" + kUnnamedSecret + "\"}";
    HttpReply r =
        httpExchange(folder_.port(),
                     "POST /verify HTTP/1.1\r\nHost: t\r\n"
                     "Content-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_EQ(r.body, "false\n") << "/verify's secret is the unnamed site's";
  }

  // The rotation prints a new secret and keeps the old one valid for an hour, far longer than the
  // test runs.
  const CommandRun rotated = sitesCommand(folder_.dir(), "rotate " + shop.key + " --grace 1h");
  ASSERT_EQ(rotated.status, 0) << rotated.output;
  const std::string newSecret = lineValue(rotated.output, "secret");
  ASSERT_GE(newSecret.size(), 32u);
  // A rotation leaves the number of sites at two; the wait makes sure that the service knows the
  // new secret before it is used.
  rereadSites(2);
  // Both captchas were made and answered before the rotation, so a pass is not tied to the secret
  // that was current when it was made.
  EXPECT_EQ(siteVerify(second.id, shop.secret), "pass") << "the old secret within its grace";
  EXPECT_EQ(siteVerify(third.id, newSecret), "pass") << "the new secret";

  const CommandRun listed = sitesCommand(folder_.dir(), "list");
  EXPECT_EQ(listed.status, 0);
  EXPECT_NE(listed.output.find(shop.key), std::string::npos) << listed.output;
  EXPECT_NE(listed.output.find("previous secret until"), std::string::npos) << listed.output;
  // The previous secret is looked for as well, since it still works during its grace.
  for (const std::string& secret : {shop.secret, other.secret, newSecret}) {
    EXPECT_EQ(listed.output.find(secret), std::string::npos) << "list shows a secret";
  }

  const CommandRun removed = sitesCommand(folder_.dir(), "remove " + shop.key);
  ASSERT_EQ(removed.status, 0) << removed.output;
  rereadSites(1);
  // The shop's own origin is used, so the 400 shows that the key itself is gone; a key that never
  // existed gets the same reply.
  HttpReply gone = captchaFor(shop.key, std::string("Origin: ") + kShop + "\r\n");
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(gone.body, "unknown site key\n");
  {
    SCOPED_TRACE("the access log names each request's site, or \"-\"");
    const std::string log = testing::readFile(folder_.dir().file("logs/access.log"));
    // Each shape ties a request line to the site at the end of the same log line, since "." does
    // not match a newline. The key with escaped bytes must stay escaped in the request and be
    // logged under "-", as it names no site. The last two entries are wrapped in std::string
    // because the elements of a braced list must share one type.
    for (const std::string& shape :
         {"\"GET /captcha\\?sitekey=" + shop.key + " HTTP/1.1\" 200 .* \"" + shop.key + "\"\n",
          "\"POST /answer HTTP/1.1\" 200 .* \"" + shop.key + "\"\n",
          "\"POST /siteverify HTTP/1.1\" 200 .* \"" + shop.key + "\"\n",
          std::string("\"GET /captcha HTTP/1.1\" 200 .* \"-\"\n"),
          std::string(
              "\"GET /captcha\\?sitekey=%22%0A192.0.2.8\\+-\\+- HTTP/1.1\" 400 .* \"-\"\n")}) {
      EXPECT_TRUE(std::regex_search(log, std::regex(shape))) << shape << "\n" << log;
    }
  }
  // Removing a key twice is an error with status 1: the command line was understood, but the site
  // is no longer there.
  const CommandRun again = sitesCommand(folder_.dir(), "remove " + shop.key);
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.output.find("unknown site key"), std::string::npos) << again.output;
}

TEST_F(Sites, AnAudioCaptchaOfASiteInItsPagesLanguagePassesOnlyUnderThatSitesSecret) {
  // The settings from SetUp() are given again with audio added. This has to happen before the
  // service starts.
  folder_.useExampleSettings(siteSettings() + R"(,"audioChallenge":"true")");
  const NewSite shop = add(std::string("--host ") + kShop);
  const NewSite other = add("--host other.example");
  service_ = folder_.startAndWait();
  ASSERT_TRUE(service_) << "the service did not come up";
  const auto audioFor = [this, &shop](const std::string& origin) {
    return httpExchange(folder_.port(), "GET /audio?sitekey=" + shop.key +
                                            "&lang=de HTTP/1.1\r\nHost: t\r\nOrigin: " + origin +
                                            "\r\nConnection: close\r\n\r\n");
  };
  // The page belongs to a registered site, but not to the one whose key it sends, so being known
  // to the service is not enough.
  EXPECT_EQ(audioFor("https://other.example").status, 403) << "another site's page";

  const HttpReply made = audioFor(kShop);
  ASSERT_EQ(made.status, 200) << made.body;
  std::smatch m;
  // The reply must include the work: a "pow" part with a hexadecimal salt and a number of bits.
  // The sound has a name of its own, apart from the captcha's id, and is fetched by that name.
  ASSERT_TRUE(std::regex_search(
      made.body, m,
      std::regex(
          R"re("id":"([^"]+)","audio":"([^"]+)","pow":\{"salt":"([0-9a-f]+)","bits":(\d+))re")))
      << made.body << " (the example asks for work)";
  const std::string id = m[1], wav = m[2], salt = m[3];
  const int bits = std::stoi(m[4]);
  AudioCaptcha stored;
  // The spoken digits are read from the store because the test cannot listen to the sound.
  // findRecord() returns an error that is false when the record was found.
  ASSERT_FALSE(findRecord(Collection{store_.get(), "audiocaptchas"}, "id", id, stored));
  EXPECT_EQ(stored.Lang, "de");
  const HttpReply sound = httpGet(folder_.port(), "/audio/" + wav);
  ASSERT_EQ(sound.status, 200);
  // "RIFF" is how a WAV file begins, so this tells a sound from an error text.
  EXPECT_EQ(sound.body.substr(0, 4), "RIFF");

  // Past the example's minimum answer time: over one whole second by the store's clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  // The answer needs both the digits and a nonce that fits the salt and bits from the reply.
  const std::string body = R"({"captchaid":")" + id + R"(","spoken":")" + stored.Digits +
                           R"(","nonce":")" + findNonce(salt, bits).nonce + "\"}";
  // The lambda sends the same body each time, so the second call differs from the first only in
  // that the captcha has already been answered.
  const auto answer = [&] {
    return httpExchange(folder_.port(),
                        "POST /answer HTTP/1.1\r\nHost: t\r\nOrigin: " + std::string(kShop) +
                            "\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body)
        .body;
  };
  ASSERT_EQ(answer(), "true\n");
  EXPECT_EQ(answer(), "false\n") << "answered once";
  // As with picture captchas, the foreign secrets go first, so the pass that follows also shows
  // that they did not spend it.
  EXPECT_EQ(siteVerify(id, other.secret), R"("invalid-input-secret")") << "another site's secret";
  EXPECT_EQ(siteVerify(id, kUnnamedSecret), R"("invalid-input-secret")")
      << "the unnamed site's secret";
  EXPECT_EQ(siteVerify(id, shop.secret), "pass") << "its own, after the others failed";
  EXPECT_EQ(siteVerify(id, shop.secret), R"("timeout-or-duplicate")") << "once only";
}

// Two instances on one store, as behind a balancer: a site added once is
// served by both, a captcha made by one is answered on the other and
// verified on the first, only under its own site's secret, once.
TEST_F(Sites, TwoInstancesOnOneStoreServeEachSiteAndVerifyEachOthersPasses) {
  const NewSite shop = add(std::string("--host ") + kShop);
  const NewSite other = add("--host other.example");
  service_ = folder_.startAndWait();
  ASSERT_TRUE(service_) << "the first instance did not come up";
  // The second folder has its own directory and port but the first one's database name. The sites
  // were added from the first folder alone, so the second instance can know them only through the
  // store.
  testing::ServiceFolder second(testing::testMongoAddress(), folder_.database());
  testing::writeSizedCategories(second.dir());
  second.useExampleSettings(siteSettings());
  std::unique_ptr<testing::ServiceProcess> secondService = second.startAndWait();
  ASSERT_TRUE(secondService) << "the second instance did not come up";
  for (const std::uint16_t maker : {folder_.port(), second.port()}) {
    // The judge is the instance that did not make the captcha. The loop runs once for each
    // direction, so neither can rely on what it holds in its own memory.
    const std::uint16_t judge = maker == folder_.port() ? second.port() : folder_.port();
    SCOPED_TRACE(maker == folder_.port() ? "made by the first" : "made by the second");
    HttpReply r = httpExchange(maker, "GET /captcha?sitekey=" + shop.key +
                                          " HTTP/1.1\r\nHost: t\r\nOrigin: " + kShop +
                                          "\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(r.status, 200) << r.body;
    const Taken t = testing::takenCaptcha(r.body);
    // Past the example's minimum answer time: over one whole second by the store's clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    // One store_ serves for both makers, since the two instances write their solutions to the same
    // database.
    const std::string body =
        testing::storedAnswerBody(Collection{store_.get(), "captchassolutions"}, t);
    EXPECT_EQ(
        httpExchange(judge, "POST /answer HTTP/1.1\r\nHost: t\r\nOrigin: " + std::string(kShop) +
                                "\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body)
            .body,
        "true\n");
    const auto verifyOn = [&t](std::uint16_t port, const std::string& secret) {
      const std::string form = "secret=" + secret + "&response=" + t.id;
      return httpExchange(port,
                          "POST /siteverify HTTP/1.1\r\nHost: t\r\nContent-Type: "
                          "application/x-www-form-urlencoded\r\nContent-Length: " +
                              std::to_string(form.size()) + "\r\nConnection: close\r\n\r\n" + form)
          .body;
    };
    // The wrong secret is tried on the judge, the pass is spent on the maker, and the judge must
    // then call it a duplicate. Both the unspent and the spent state therefore have to be seen
    // across instances.
    EXPECT_NE(verifyOn(judge, other.secret).find("invalid-input-secret"), std::string::npos);
    EXPECT_TRUE(verifyOn(maker, shop.secret).starts_with(R"({"success":true)"));
    EXPECT_NE(verifyOn(judge, shop.secret).find("timeout-or-duplicate"), std::string::npos)
        << "once, whichever instance is asked";
  }
}

TEST_F(Sites, ARotationWithAGraceOfZeroInAnyUnitEndsThePreviousSecretAtOnce) {
  // Each round adds a new site, so each rotation starts from a fresh secret. The service is not
  // started; the command works on the database by itself.
  for (const char* grace : {"0", "0h", "0m0s"}) {
    SCOPED_TRACE(grace);
    const NewSite shop = add(std::string("--host ") + kShop);
    const CommandRun rotated =
        sitesCommand(folder_.dir(), "rotate " + shop.key + " --grace " + grace);
    EXPECT_EQ(rotated.status, 0) << rotated.output;
    EXPECT_NE(rotated.output.find("the previous secret works no more"), std::string::npos)
        << rotated.output;
  }
}

// This is a plain TEST outside the fixture, so it runs without MongoDB. Status 2 stands for a
// command line that is not understood, and status 1 for one that is understood but cannot be
// carried out.
TEST(SitesCommand, RefusesWhatItCannotDoWithAClearMessageAndANonZeroStatus) {
  testing::TempDir dir;
  // A database nobody listens on: the port of a socket just closed.
  dir.write("mongodbConfig.json", R"({"ip":"127.0.0.1:9","database":"none"})");
  struct Case {
    const char* args;
    int status;
    const char* says;
  };
  // No database answers here, so a row that expects 2 and its own message shows that the arguments
  // are checked before connecting. "24x" and "-1h" stop at that check, while "0h" is a valid
  // duration and gets as far as the database error.
  const Case cases[] = {
      {"", 2, "no command"},
      {"add", 2, "add needs at least one --host"},
      {"rotate", 2, "rotate takes one site key"},
      {"frobnicate", 2, "unknown command frobnicate"},
      {"add --host https://shop.example/cart", 2, "is neither a host name"},
      // A grace that is no duration is a command line it does not understand, told before the
      // database.
      {"rotate SomeSiteKey --grace 24x", 2, "--grace \"24x\" is not a duration"},
      {"rotate SomeSiteKey --grace -1h", 2, "is not a duration"},
      {"rotate SomeSiteKey --grace 0h", 1, "database: "},
      {"list", 1, "database: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const CommandRun run = sitesCommand(dir, c.args);
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
  }
}

}  // namespace
}  // namespace tessaly
