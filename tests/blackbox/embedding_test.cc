// What an embedding site fetches from the real binary: the widget's files with their validators,
// and audio captchas.
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "store/mongo_store.h"
#include "support/http_client.h"
#include "support/jpeg_fixtures.h"
#include "support/service_fixture.h"
#include "support/test_env.h"

namespace tessaly {
namespace {

using testing::ServiceFolder;
using testing::ServiceProcess;

// Runs the real service on a folder and database of the fixture, fetches widget files and audio
// captchas over HTTP, and reads the stored records to learn what no reply tells, such as the
// digits a recording speaks. SetUp leaves the service stopped because each test chooses its
// settings first, so start must come before any request. newAudio then supplies the identifier,
// recording name and digits that the tests fetch, answer and verify with.
class Embedding : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSALY_REQUIRE_MONGO();
    folder_.dir().write("images/leopard/a.jpg", greyJpegFile(24, 20));
    // Connects to the database the service uses, so the test sees the service's own records. A
    // fatal failure in SetUp keeps the test body from running, so the tests can rely on store_
    // being set.
    ASSERT_FALSE(MongoStore::connect(MongoConfig{testing::testMongoAddress(), folder_.database()},
                                     MongoTimeouts{}, store_));
  }
  void start(const std::string& settings) {
    // The settings are JSON members without the braces, such as "widget":"true", and must be in
    // the file before the service starts.
    if (!settings.empty()) folder_.addSettings(settings);
    service_ = folder_.startAndWait();
    ASSERT_TRUE(service_) << "the service did not come up";
  }
  // extraHeaders is pasted in before the last header, so it must be empty or consist of whole
  // header lines, each ending in CR LF.
  HttpReply getWith(const std::string& target, const std::string& extraHeaders) {
    return httpExchange(folder_.port(), "GET " + target + " HTTP/1.1\r\nHost: t\r\n" +
                                            extraHeaders + "Connection: close\r\n\r\n");
  }

  std::uint16_t port() const { return folder_.port(); }

  // A new audio captcha: its identifier, its recording's name and, from
  // the store, the digits it speaks.
  struct Audio {
    std::string id, name, digits;
  };
  // Asks for an audio captcha and completes it from the database. When the reply has the wrong
  // shape, the strings come back empty, so a caller should check the id before using it.
  Audio newAudio() {
    Audio a;
    HttpReply r = httpGet(port(), "/audio");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(headerOr(r, "Cache-Control"), "no-store");
    std::smatch m;
    // Group 1 is the identifier, group 2 the recording's name with its .wav. The raw string needs
    // the delimiter "re" because the pattern itself contains a parenthesis followed by a quote.
    const std::regex shape(R"re(^\{"id":"([0-9a-f-]{36})","audio":"([0-9a-f-]{36}\.wav)"\}\n$)re");
    EXPECT_TRUE(std::regex_match(r.body, m, shape)) << r.body;
    if (m.empty()) return a;
    a.id = m[1];
    a.name = m[2];
    AudioCaptcha stored;
    EXPECT_FALSE(findRecord(Collection{store_.get(), "audiocaptchas"}, "id", a.id, stored));
    EXPECT_EQ(stored.Audio, a.name);
    a.digits = stored.Digits;
    EXPECT_TRUE(std::regex_match(a.digits, std::regex("[0-9]{6}"))) << a.digits;
    return a;
  }
  // Both values go into the JSON unescaped, so they must hold no quote or backslash.
  std::string answer(const std::string& id, const std::string& spoken) {
    return httpPost(port(), "/answer",
                    R"({"captchaid":")" + id + R"(","spoken":")" + spoken + R"("})")
        .body;
  }

  // Members are destroyed in reverse order: the service's handle goes first, then the database
  // client, and last the folder the service works in.
  ServiceFolder folder_;
  std::unique_ptr<MongoStore> store_;
  std::unique_ptr<ServiceProcess> service_;
};

// Takes a path relative to the source tree. A failed read is recorded with the path, but the
// caller still gets a string.
std::string sourceFile(const std::string& path) {
  std::string bytes;
  EXPECT_FALSE(readWholeFile(std::string(TESSALY_SOURCE_DIR) + "/" + path, bytes)) << path;
  return bytes;
}

TEST_F(Embedding, WithoutTheWidgetSettingItsFilesAreNotServed) {
  start("");
  for (const char* target : {"/widget.js", "/widget.css"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(httpGet(folder_.port(), target).status, 404);
  }
}

// The served bytes are compared with the files in the source tree, so a change to a widget file
// needs a rebuilt service before this passes.
TEST_F(Embedding, WithTheWidgetSettingItsFilesComeAsBuiltWithAnETagThatRevalidates) {
  start(R"("widget":"true")");
  struct File {
    const char* target;
    const char* source;
    const char* contentType;
  };
  const File files[] = {
      {"/widget.js", "web/widget.js", "text/javascript; charset=utf-8"},
      {"/widget.css", "web/widget.css", "text/css; charset=utf-8"},
  };
  for (const File& f : files) {
    SCOPED_TRACE(f.target);
    HttpReply plain = httpGet(folder_.port(), f.target);
    ASSERT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, sourceFile(f.source));
    EXPECT_EQ(headerOr(plain, "Content-Type"), f.contentType);
    EXPECT_EQ(headerOr(plain, "Cache-Control"), "public, max-age=604800");
    const std::string etag = headerOr(plain, "ETag");
    // Two quotes around 20 characters. The leading quote also shows that the tag is a strong one,
    // as a weak one would begin with W/.
    ASSERT_EQ(etag.size(), 22u) << etag;
    ASSERT_EQ(etag.front(), '"');

    struct Condition {
      std::string ifNoneMatch;
      int status;
    };
    // A weak form of the tag, a list that contains it and a star all count as a match. The last
    // condition keeps the opening quote and nine characters of the tag and closes it again: a mere
    // prefix must not match.
    const Condition conditions[] = {
        {etag, 304}, {"W/" + etag, 304}, {"\"other\", " + etag, 304},
        {"*", 304},  {"\"other\"", 200}, {etag.substr(0, 10) + "\"", 200},
    };
    for (const Condition& c : conditions) {
      SCOPED_TRACE("If-None-Match: " + c.ifNoneMatch);
      HttpReply r = getWith(f.target, "If-None-Match: " + c.ifNoneMatch + "\r\n");
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(headerOr(r, "ETag"), etag);
      EXPECT_EQ(r.body.empty(), c.status == 304);
    }
  }
  // Served cross-origin like every reply, so that a page can fetch it.
  HttpReply cross = getWith("/widget.js", "Origin: https://site.example\r\n");
  // The request's own origin comes back, not a star.
  EXPECT_EQ(headerOr(cross, "Access-Control-Allow-Origin"), "https://site.example");
}

TEST_F(Embedding, WithoutTheAudioSettingThereIsNoAudioCaptchaAndSpokenIsNoKey) {
  start("");
  EXPECT_EQ(httpGet(port(), "/audio").status, 404);
  EXPECT_EQ(httpGet(port(), "/audio/x.wav").status, 404);
  EXPECT_EQ(answer("x", "123456"), "false\n");
}

TEST_F(Embedding, AnAudioCaptchaIsRenderedAnewAtEachServeAndJudgedByItsDigits) {
  start(R"("audioChallenge":"true")");
  Audio a = newAudio();
  ASSERT_FALSE(a.id.empty());
  // Fetched twice under the same name, so that the two renderings can be compared below.
  HttpReply first = httpGet(port(), "/audio/" + a.name);
  HttpReply second = httpGet(port(), "/audio/" + a.name);
  for (const HttpReply* r : {&first, &second}) {
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(headerOr(*r, "Content-Type"), "audio/wav");
    EXPECT_EQ(headerOr(*r, "Cache-Control"), "no-store");
    // A WAV file has RIFF in bytes 0 to 3, a size in bytes 4 to 7 and WAVE in bytes 8 to 11.
    EXPECT_EQ(r->body.substr(0, 4), "RIFF");
    EXPECT_EQ(r->body.substr(8, 4), "WAVE");
    EXPECT_GT(r->body.size(), 44u + 22050u * 2u);  // more than a second of sound
  }
  EXPECT_NE(first.body, second.body) << "two serves, one rendering";
  EXPECT_EQ(httpGet(port(), "/audio/" + a.id + ".wav").status, 404) << "the id is no recording";

  const std::string d = a.digits;
  struct Case {
    std::string spoken;
    const char* verdict;
  };
  // For the digits 123456 the wrong answers are 12345, 123459, 1234560 and 123x456; the right ones
  // are 123456 and "12 34-56", since spaces and hyphens do not count. The replaced last digit is
  // 9, or 0 where it was 9 already, so it differs from the real one. Wrong answers can come first
  // because answerOnce is not set here and they do not use the captcha up.
  const Case cases[] = {
      {d.substr(0, 5), "false\n"},
      {d.substr(0, 5) + (d[5] == '9' ? "0" : "9"), "false\n"},
      {d + "0", "false\n"},
      {d.substr(0, 3) + "x" + d.substr(3), "false\n"},
      {d, "true\n"},
      {d.substr(0, 2) + " " + d.substr(2, 2) + "-" + d.substr(4), "true\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("spoken: " + c.spoken);
    EXPECT_EQ(answer(a.id, c.spoken), c.verdict);
  }
  // A spoken answer judges only audio captchas, and a selection only picture ones.
  EXPECT_EQ(
      httpPost(port(), "/answer", R"({"captchaid":")" + a.id + R"(","selection":[1,1,1,1,1,1]})")
          .body,
      "false\n");
}

TEST_F(Embedding, AudioCaptchasAreSingleUseAndVerifiedOnceLikePictureCaptchas) {
  start(R"("audioChallenge":"true","answerOnce":"true","siteSecret":"s3cret")");
  // Sends the same secret as the siteSecret setting above.
  const auto verify = [&](const std::string& id) {
    return httpPost(port(), "/verify", R"({"captchaid":")" + id + R"(","secret":"s3cret"})").body;
  };
  Audio right = newAudio();
  EXPECT_EQ(answer(right.id, right.digits), "true\n");
  EXPECT_EQ(answer(right.id, right.digits), "false\n") << "a replayed right answer";
  EXPECT_EQ(httpGet(port(), "/audio/" + right.name).status, 404)
      << "a consumed captcha's recording";
  // The replay above was refused, yet the earlier right answer still stands and can be verified,
  // once.
  EXPECT_EQ(verify(right.id), "true\n");
  EXPECT_EQ(verify(right.id), "false\n");

  Audio wrong = newAudio();
  // Picks six zeros unless those happen to be the digits, so the answer is certainly wrong.
  EXPECT_EQ(answer(wrong.id, "000000" == wrong.digits ? "111111" : "000000"), "false\n");
  EXPECT_EQ(answer(wrong.id, wrong.digits), "false\n") << "the wrong answer consumed it";
  EXPECT_EQ(verify(wrong.id), "false\n");
}

TEST_F(Embedding, AnExpiredAudioCaptchaIsFalseItsRecordingGoneAndTheSweepRemovesIt) {
  start(R"("audioChallenge":"true","captchaLifetime":"1s")");
  Audio a = newAudio();
  Collection audio{store_.get(), "audiocaptchas"};
  AudioCaptcha stored;
  // A lifetime of 1 s: expired once two whole seconds have passed, and
  // swept (every tenth of a lifetime, at least each second) soon after.
  bool swept = false;
  // Up to 100 looks, 100 ms apart, give the sweep about 10 seconds. They go to the database
  // because a refusal over HTTP could come from expiry alone.
  for (int i = 0; i < 100 && !swept; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Asks for "not found" in particular, so that another database error does not pass for a swept
    // record.
    swept = findRecord(audio, "id", a.id, stored).notFound();
  }
  EXPECT_TRUE(swept) << "the sweep left the audio captcha";
  EXPECT_EQ(httpGet(port(), "/audio/" + a.name).status, 404);
  EXPECT_EQ(answer(a.id, a.digits), "false\n");
}

}  // namespace
}  // namespace tessaly
