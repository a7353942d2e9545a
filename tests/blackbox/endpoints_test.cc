// The captcha, answer and image endpoints of the real binary, end to end.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "adapters/image_operations.h"
#include "adapters/jpeg_encoder.h"
#include "adapters/png_encoder.h"
#include "base/cpu_count.h"
#include "store/mongo_store.h"
#include "store/store.h"
#include "support/find_record.h"
#include "support/http_client.h"
#include "support/jpeg_fixtures.h"
#include "support/service_fixture.h"
#include "support/test_env.h"

namespace tessaly {
namespace {

using testing::ServiceFolder;
using testing::ServiceProcess;

// Drives the captcha, image and answer endpoints of a running service over HTTP, while a second
// database client reads or plants the records behind them. Most tests lay out pictures and
// settings, call start and then send requests; a planted public name reaches a chosen picture
// without drawing a captcha. What a reply must not tell is looked for in the service's standard
// output, from a mark taken before the request so that earlier lines do not count. This helper
// returns the body and, if asked, hands over the whole reply.
std::string get(std::uint16_t port, const std::string& target, HttpReply* out = nullptr) {
  HttpReply r = httpGet(port, target);
  if (out) *out = r;
  return r.body;
}

// Makes a PNG with a fixed sample pattern. Types other than grey and truecolour are given four
// channels, so pass only grey, truecolour or truecolour with alpha.
std::string pngFile(std::uint32_t w, std::uint32_t h, std::uint8_t colorType) {
  PngImage img{.width = w, .height = h, .colorType = colorType};
  int channels = colorType == SPNG_COLOR_TYPE_GRAYSCALE   ? 1
                 : colorType == SPNG_COLOR_TYPE_TRUECOLOR ? 3
                                                          : 4;
  // Widening w first keeps the product from overflowing 32 bits.
  img.samples.resize(size_t{w} * h * channels);
  // The samples run 0, 7, 14 up to 252 and then wrap: 37 * 7 = 259 is stored as 3.
  for (size_t i = 0; i < img.samples.size(); ++i) img.samples[i] = static_cast<std::uint8_t>(i * 7);
  // Alpha is the fourth byte of each pixel. At a width of 32, columns 0 to 15 become transparent
  // but keep their colours, which are mostly not black.
  if (colorType == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA) {
    // The left half is fully transparent, the right half opaque.
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
        img.samples[(size_t{y} * w + x) * 4 + 3] = x < w / 2 ? 0 : 255;
  }
  std::string out;
  EXPECT_FALSE(encodePng(img, out));
  return out;
}

// A running service with a database client of the test's own on the same database.
class Endpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSALY_REQUIRE_MONGO();
    // The same database as the service's, so records can be read and planted on both sides. If
    // this fails, the test body does not run.
    ASSERT_FALSE(MongoStore::connect(MongoConfig{testing::testMongoAddress(), folder_.database()},
                                     MongoTimeouts{}, store_));
  }
  // pathPrefix names a directory whose programs the service is to find first; tests use it to put
  // their own uuidgen in place.
  void start(const std::string& pathPrefix = "") {
    service_ = folder_.startAndWait(pathPrefix);
    ASSERT_TRUE(service_) << "the service did not come up";
  }
  // Holds a plain pointer to the store, so it must not be used after store_ is gone.
  Collection collection(const char* name) { return Collection{store_.get(), name}; }
  // Stores a public name for `real` and returns it.
  std::string seedPicture(const std::string& real) {
    // The counter makes each name unique within a test: seeded-0.png, seeded-1.png and so on. The
    // name ends in .png whatever the format of the real file, which is given relative to the image
    // folder.
    std::string fake = "seeded-" + std::to_string(next_++) + ".png";
    EXPECT_FALSE(insertRecord(collection("imgfakepath"), ImgFakePath{"seeded", real, fake}));
    return fake;
  }
  // The log lines written since `mark` characters of standard output.
  std::string logSince(size_t mark) { return service_->stdoutText().substr(mark); }
  // Waits until `needle` appears in what was printed after `mark`, taken as
  // beginning on a new line, and returns that text (a few seconds at most:
  // lines reach standard output a moment after the reply).
  std::string printedSince(size_t mark, const std::string& needle) {
    // Looks up to 500 times, 10 ms apart, so about 5 seconds. When the time is up it returns the
    // text without the needle, so the caller must check for it. The newline put in front lets a
    // needle that begins with one match at the mark itself.
    std::string text;
    for (int i = 0; i < 500; ++i) {
      text = "\n" + logSince(mark);
      if (text.find(needle) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return text;
  }
  // Waits until the request log line for a request appears after `mark`.
  std::string afterRequest(size_t mark, const std::string& route) {
    // The tabs make the route match as a whole field of the log line. substr(1) drops the newline
    // that printedSince put in front, which would otherwise add one to a count of lines.
    return printedSince(mark, "\t" + route + "\t").substr(1);
  }

  // Members are destroyed in reverse order, so the service's handle goes before the database
  // client and the folder.
  ServiceFolder folder_;
  std::unique_ptr<MongoStore> store_;
  std::unique_ptr<ServiceProcess> service_;
  int next_ = 0;
};

TEST_F(Endpoints, ACaptchaCanBeFetchedViewedAndAnswered) {
  folder_.dir().write("images/leopard/spots.png", pngFile(40, 30, SPNG_COLOR_TYPE_TRUECOLOR));
  folder_.dir().write("images/cat/grey.jpg", greyJpegFile(20, 10));
  start();

  HttpReply reply;
  std::string body = get(folder_.port(), "/captcha", &reply);
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(headerOr(reply, "Content-Type"), "text/plain; charset=utf-8");
  // Its one group is the identifier without the .png. Used six times in the pattern below, after
  // the captcha's id in group 1, it puts the names into groups 2 to 7.
  const std::string name =
      R"("([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\.png")";
  std::smatch m;
  ASSERT_TRUE(std::regex_match(body, m,
                               std::regex(R"re(\{"id":"([0-9a-f-]{36})","imgs":\[)re" + name + "," +
                                          name + "," + name + "," + name + "," + name + "," + name +
                                          R"re(\],"question":"leopard","date":""\}\n)re")))
      << body;
  const std::string id = m[1];

  // The reply does not tell which picture belongs to which category; the stored solution does, in
  // the order of the names.
  CaptchaSol sol;
  ASSERT_FALSE(findRecord(collection("captchassolutions"), "id", id, sol));
  ASSERT_EQ(sol.ImgsSolution.size(), 6u);
  // The two source pictures differ in size, 40 by 30 for the leopard and 20 by 10 for the cat, so
  // the size shows that each name leads to a picture of the category the solution gives it. Names
  // start at group 2, hence 2 + k.
  auto checkPicture = [&](size_t k, bool leopard) {
    HttpReply img;
    get(folder_.port(), "/image/" + std::string(m[2 + k]) + ".png", &img);
    ASSERT_EQ(img.status, 200);
    EXPECT_EQ(headerOr(img, "Content-Type"), "image/jpeg");
    ASSERT_GE(img.body.size(), 3u);
    // The bytes with which a JPEG file begins.
    EXPECT_EQ(img.body.substr(0, 3), "\xFF\xD8\xFF");
    std::optional<DecodeResult> back = dataToImage(img.body, "jpg");
    ASSERT_TRUE(back && !back->error);
    EXPECT_EQ(back->picture.width, leopard ? 40 : 20);
    EXPECT_EQ(back->picture.height, leopard ? 30 : 10);
  };
  std::vector<std::int64_t> right;
  for (size_t k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    const bool leopard = sol.ImgsSolution[k] == "leopard";
    // True becomes 1 and false 0, the form a selection has: leopard, cat, leopard gives 1, 0, 1.
    right.push_back(leopard);
    checkPicture(k, leopard);
  }

  auto answer = [&](const std::vector<std::int64_t>& sel) {
    std::string json = "{\"captchaid\":\"" + id + "\",\"selection\":[";
    for (size_t i = 0; i < sel.size(); ++i) json += (i ? "," : "") + std::to_string(sel[i]);
    return httpPost(folder_.port(), "/answer", json + "]}");
  };
  HttpReply verdict = answer(right);
  EXPECT_EQ(verdict.status, 200);
  EXPECT_EQ(verdict.body, "true\n");
  EXPECT_EQ(headerOr(verdict, "Content-Type"), "text/plain; charset=utf-8");
  std::vector<std::int64_t> wrong = right;
  // Flipping one place makes the answer wrong whichever pictures were drawn, even if none was a
  // leopard.
  wrong[3] = 1 - wrong[3];
  EXPECT_EQ(answer(wrong).body, "false\n");
  EXPECT_EQ(answer(right).body, "true\n") << "a captcha can be answered again";

  // Every request makes a new captcha with new names.
  std::set<std::string> names;
  const std::regex nameRe(name);
  for (int i = 0; i < 2; ++i) {
    std::string b = get(folder_.port(), "/captcha");
    for (auto it = std::sregex_iterator(b.begin(), b.end(), nameRe); it != std::sregex_iterator();
         ++it)
      names.insert((*it)[1]);
  }
  // Two captchas with six names each; a name used twice would make the set smaller.
  EXPECT_EQ(names.size(), 12u);
}

TEST_F(Endpoints, PicturesAreReencodedAsJpegWhateverTheirStoredFormat) {
  folder_.dir().write("images/leopard/rgb.png", pngFile(33, 17, SPNG_COLOR_TYPE_TRUECOLOR));
  folder_.dir().write("images/leopard/grey.png", pngFile(9, 8, SPNG_COLOR_TYPE_GRAYSCALE));
  folder_.dir().write("images/leopard/alpha.png", pngFile(32, 16, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA));
  folder_.dir().write("images/cat.v2/grey.jpeg", greyJpegFile(16, 16));
  start();
  struct Case {
    const char* real;
    int width, height;
    Picture::Kind kind;
  };
  // The dot in "cat.v2" must not be mistaken for the start of the file's extension. The picture
  // with alpha is expected back as plain RGB, since JPEG has no transparency.
  const Case cases[] = {
      {"leopard/rgb.png", 33, 17, Picture::Kind::kRgb8},
      {"leopard/grey.png", 9, 8, Picture::Kind::kGray8},
      {"leopard/alpha.png", 32, 16, Picture::Kind::kRgb8},
      {"cat.v2/grey.jpeg", 16, 16, Picture::Kind::kGray8},
  };
  auto check = [&](const Case& c) {
    const std::string fake = seedPicture(c.real);
    // Taken before the requests, so that the path line found below was printed because of them.
    size_t mark = service_->stdoutText().size();
    HttpReply first, second;
    get(folder_.port(), "/image/" + fake, &first);
    get(folder_.port(), "/image/" + fake, &second);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.body, second.body) << "the same picture twice gives the same bytes";
    std::optional<DecodeResult> back = dataToImage(first.body, "jpg");
    ASSERT_TRUE(back && !back->error);
    EXPECT_EQ(back->picture.width, c.width);
    EXPECT_EQ(back->picture.height, c.height);
    EXPECT_EQ(back->picture.kind, c.kind);
    // The full path is printed as a plain line, outside the log file.
    const std::string pathLine = "\nimages/" + std::string(c.real) + "\n";
    EXPECT_NE(printedSince(mark, pathLine).find(pathLine), std::string::npos);
    // Looks at the red samples of row 8, the middle of the 16 rows, in columns 0 to 11. It stops
    // four short of the edge at column 16 and allows values up to 8, because JPEG smears colours a
    // little near an edge.
    if (std::string(c.real) == "leopard/alpha.png") {
      const Picture& p = back->picture;
      int darkest = 0;
      for (int x = 0; x < p.width / 2 - 4; ++x)
        darkest = std::max<int>(darkest, p.pixels[(8 * p.width + x) * 3]);
      EXPECT_LE(darkest, 8) << "transparent pixels come out black";
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.real);
    check(c);
  }
  // The counterpart of the path lines found above: they reach standard output but not the log
  // file.
  EXPECT_EQ(service_->logFileText().find("images/leopard/rgb.png"), std::string::npos);
}

TEST_F(Endpoints, EveryImageFailureAnswersNotFoundWithoutTellingWhereThePictureLives) {
  folder_.dir().write("images/secretcat/jpeg-inside.png", greyJpegFile(8, 8));
  folder_.dir().write("images/secretcat/UPPER.PNG", pngFile(4, 4, SPNG_COLOR_TYPE_TRUECOLOR));
  folder_.dir().write("images/secretcat/anim.gif", "GIF89a");
  folder_.dir().write("images/secretcat/wide.png", pngFile(65536, 1, SPNG_COLOR_TYPE_GRAYSCALE));
  // One pixel past the limit of 65500 that the expected message names.
  folder_.dir().write("images/secretcat/jpeg-wide.png",
                      pngFile(65501, 1, SPNG_COLOR_TYPE_GRAYSCALE));
  folder_.dir().write("images/secretcat/gone.jpg", greyJpegFile(8, 8));
  folder_.dir().write("images/secretcat/locked.jpg", greyJpegFile(8, 8));
  start();
  ::chmod(folder_.dir().file("images/secretcat/locked.jpg").c_str(), 0);
  // Removed after the service has started, so the picture was there at startup and is missing when
  // asked for.
  std::filesystem::remove(folder_.dir().file("images/secretcat/gone.jpg"));
  // A named pipe with no writer: opening it must not wait.
  ASSERT_EQ(::mkfifo(folder_.dir().file("images/secretcat/pipe.jpg").c_str(), 0600), 0);
  struct Case {
    std::string name;     // public name asked for
    const char* logWant;  // in the process log or on standard output
  };
  // The public names are planted while this array is built, except for the first, which stays
  // unknown to the service.
  const Case cases[] = {
      {"never-handed-out.png", "not found"},
      {seedPicture("secretcat/jpeg-inside.png"), "png"},
      {seedPicture("secretcat/UPPER.PNG"), "no decoder"},
      {seedPicture("secretcat/anim.gif"), "no decoder"},
      {seedPicture("secretcat/wide.png"), "too large"},
      {seedPicture("secretcat/jpeg-wide.png"), "more than 65500 pixels wide or high"},
      {seedPicture("secretcat/pipe.jpg"), "images/secretcat/pipe.jpg: not a regular file"},
      {seedPicture("secretcat/gone.jpg"),
       "open images/secretcat/gone.jpg: no such file or directory"},
      {seedPicture("secretcat/nothing-here"), "no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case takes its own mark, so a message from an earlier case cannot satisfy this one.
    size_t mark = service_->stdoutText().size();
    HttpReply r;
    get(folder_.port(), "/image/" + c.name, &r);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(headerOr(r, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(headerOr(r, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.body, "image " + c.name + " does not exist in server\n");
    // raw is searched as well as the body, so the category may not show up in a header either.
    EXPECT_EQ(r.raw.find("secretcat"), std::string::npos);
    EXPECT_NE(printedSince(mark, c.logWant).find(c.logWant), std::string::npos) << logSince(mark);
  }
  // After these failures the service must still answer an ordinary request.
  HttpReply alive;
  get(folder_.port(), "/", &alive);
  EXPECT_EQ(alive.status, 200);
}

TEST_F(Endpoints, AnswerBodiesAreReadByTheReaderRules) {
  start();
  // With this solution the right selection is 1,0,1,0,0,0, which the bodies below vary.
  ASSERT_FALSE(insertRecord(collection("captchassolutions"),
                            CaptchaSol{"S",
                                       std::vector<std::string>(6, "f.jpg"),
                                       {"leopard", "cat", "leopard", "cat", "cat", "cat"},
                                       "leopard",
                                       ""}));
  struct Case {
    std::string body;
    const char* verdict;
    bool logsError;
  };
  // An element that is no 64-bit integer counts as 0 and is logged, so its place decides the
  // verdict. "1" in the second place stands for a cat, where 0 is right, and the answer passes;
  // 1.0 in the first place stands for a leopard and fails. The same goes for the two numbers out
  // of range, one above and one just below what 64 bits hold. Keys match in any case, a later key
  // replaces an earlier one, null leaves the earlier value, and text after the object is ignored.
  const Case cases[] = {
      {R"({"captchaid":"S","selection":[1,0,1,0,0,0]})", "true", false},
      {R"({"CaptchaId":"S","Selection":[1,0,1,0,0,0]})", "true", false},
      {R"({"CAPTCHAID":"S","SELECTION":[1,0,1,0,0,0]})", "true", false},
      {R"({"captchaid":"S","selection":[1,0,1,0,0,0],"date":"x","extra":{"a":[1]}})", "true",
       false},
      {R"({"captchaid":"S","selection":[1,"1",1,0,0,0]})", "true", true},  // "1" counts as 0
      {R"({"captchaid":"S","selection":[1.0,0,1,0,0,0]})", "false", true},
      {R"({"captchaid":"S","selection":[1e0,0,1,0,0,0]})", "false", true},
      {R"({"captchaid":"S","selection":[1,-0,1,0,0,0]})", "true", false},
      {R"({"captchaid":"S","selection":[99999999999999999999,0,1,0,0,0]})", "false", true},
      {R"({"captchaid":"S","selection":[1,0,1,0,0,-9223372036854775809]})", "true", true},
      {R"({"captchaid":"S","selection":[1,0,1,0,0,0],"selection":null})", "true", false},
      {R"({"captchaid":"S","selection":[0,0,0,0,0,0],"Selection":[1,0,1,0,0,0]})", "true", false},
      {R"({"captchaid":"S","selection":[1,0,1]})", "false", false},
      {R"({"captchaid":"S","selection":[1,0,1,0,0,0]} trailing [ garbage)", "true", false},
      {" \r\n\t{\"captchaid\":\"S\",\"selection\":[1,0,1,0,0,0]}", "true", false},
      {R"({"captchaid":"S","selection":[1,0,1,0,0,0],)", "false", true},
      {R"({"captchaid":"S","sel)", "false", true},
      {"", "false", true},
      {"null", "false", false},
      {R"([{"captchaid":"S","selection":[1,0,1,0,0,0]}])", "false", true},
      {std::string(100000, '['), "false", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    // The mark confines the count of log lines to this request.
    size_t mark = service_->stdoutText().size();
    HttpReply r = httpPost(folder_.port(), "/answer", c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string(c.verdict) + "\n");
    // The verdict arrives before the log line may be visible, so the count has to wait for the
    // request's line.
    std::string log = afterRequest(mark, "AnswerCaptcha");
    // Besides the request log line and the look-up's "not found" for an
    // answer that names no captcha, the reader logs one line or none.
    size_t lines = std::count(log.begin(), log.end(), '\n');
    // Becomes 1 or 0, so at most one look-up line is taken off. Three lines with a "not found"
    // among them leave 2: the request's line and the reader's.
    size_t notFound = log.find(" not found\n") != std::string::npos;
    EXPECT_EQ(lines - notFound, c.logsError ? 2u : 1u) << log;
  }
  size_t mark = service_->stdoutText().size();
  EXPECT_EQ(httpPost(folder_.port(), "/answer", R"({"captchaid":"unknown","selection":[0]})").body,
            "false\n");
  EXPECT_NE(afterRequest(mark, "AnswerCaptcha").find(" not found\n"), std::string::npos);

  // One byte more than 1 MiB, that is 1,048,577 bytes.
  HttpReply big = httpPost(folder_.port(), "/answer", std::string(1024 * 1024 + 1, ' '));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "request body too large\n");
  EXPECT_EQ(headerOr(big, "Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(Endpoints, ACaptchaThatCannotBeMadeIsNeverHandedOut) {
  struct Case {
    const char* name;
    const char* uuidgen;  // stand-in script, or nullptr for the real one
    bool images;
    int status;
    const char* body;
  };
  // The flooding script prints a well-formed identifier without end, so the service must refuse
  // the output for its amount, not its form.
  const Case cases[] = {
      {"no category holds a picture", nullptr, false, 503, "no images available\n"},
      {"uuidgen fails", "#!/bin/sh\nexit 3\n", true, 500, "captcha could not be made\n"},
      {"uuidgen prints nothing", "#!/bin/sh\nexit 0\n", true, 500, "captcha could not be made\n"},
      {"uuidgen prints text that is no identifier", "#!/bin/sh\necho 'not an id'\n", true, 500,
       "captcha could not be made\n"},
      {"uuidgen floods its output", "#!/bin/sh\nexec yes 0b6a1f1e-93c4-4d2a-8f11-5e0c7a9b3d24\n",
       true, 500, "captcha could not be made\n"},
  };
  // Each case gets a folder and service of its own, since the pictures and the uuidgen found must
  // be settled before the start. The fixture's own service stays unstarted.
  auto check = [](const Case& c) {
    ServiceFolder folder;
    // Makes the image folder exist in each case, so that without pictures the answer is about
    // having none, not about a missing folder.
    folder.dir().mkdir("images/empty-category");
    if (c.images)
      folder.dir().write("images/leopard/a.png", pngFile(4, 4, SPNG_COLOR_TYPE_TRUECOLOR));
    // Stays empty when the case names no script; the service then finds the real uuidgen.
    testing::TempDir bin;
    if (c.uuidgen) {
      bin.write("uuidgen", c.uuidgen);
      ::chmod(bin.file("uuidgen").c_str(), 0755);
    }
    auto service = folder.startAndWait(bin.path());
    ASSERT_TRUE(service);
    HttpReply r;
    get(folder.port(), "/captcha", &r);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(headerOr(r, "Content-Type"), "text/plain; charset=utf-8");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// The service's settings file with extra settings, for the folder's port
// and its "images".
void writeServerConfig(const ServiceFolder& folder, const std::string& extra) {
  // Call it before start. A comma goes in front of extra, so extra must hold at least one JSON
  // member, without braces.
  folder.dir().write("serverConfig.json", "{\"serverPort\":\"" + std::to_string(folder.port()) +
                                              "\",\"imgsFolder\":\"images\"," + extra + "}");
}

TEST_F(Endpoints, InternalIdentifiersNameCaptchasWithoutRunningUuidgen) {
  folder_.dir().write("images/leopard/spots.png", pngFile(8, 8, SPNG_COLOR_TYPE_TRUECOLOR));
  writeServerConfig(folder_, "\"uuidSource\":\"internal\"");
  // If the service ran uuidgen despite the setting, it would get this one, and the captchas below
  // would fail.
  testing::TempDir bin;  // a uuidgen that would fail every captcha
  bin.write("uuidgen", "#!/bin/sh\nexit 3\n");
  ::chmod(bin.file("uuidgen").c_str(), 0755);
  start(bin.path());
  // The form of a random (version 4) UUID: the third group begins with 4, the fourth with 8, 9, a
  // or b.
  const std::string v4 = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  const std::regex captcha(R"re(\{"id":")re" + v4 + R"re(","imgs":\[(")re" + v4 +
                           R"re(\.png",?){6}\],"question":"leopard","date":""\}\n)re");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    HttpReply r;
    std::string body = get(folder_.port(), "/captcha", &r);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(std::regex_match(body, captcha)) << body;
  }
}

// A socket that asked for `target` and reads nothing: a receive buffer of a
// few kilobytes, so that a reply of megabytes stalls the service's send.
UniqueFd stalledRequest(std::uint16_t port, const std::string& target) {
  UniqueFd fd = adoptFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Set before connecting, because TCP settles the window scale it offers when the connection is
  // made.
  int small = 4096;
  ::setsockopt(fd.get().value(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get().value(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n";
  // MSG_NOSIGNAL turns a closed connection into an error return instead of a signal that would end
  // the test program.
  EXPECT_EQ(::send(fd.get().value(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // The caller must keep the descriptor: closing it would end the stall.
  return fd;
}

// Every transcode slot's request is being answered to a client that never
// reads; the service still transcodes and answers another picture request.
TEST_F(Endpoints, ClientsThatNeverReadHoldNoTranscodeSlot) {
  // Noise does not compress: megabytes of JPEG, beyond what the socket
  // buffers on both ends hold (a few MiB on loopback).
  constexpr int kSide = 3000;
  Picture noise{.kind = Picture::Kind::kGray8, .width = kSide, .height = kSide};
  noise.pixels.resize(std::size_t{kSide} * kSide);
  // A fixed seed gives the same noise in each run. The top 8 bits of each state are used because
  // the low bits of such a generator repeat after short periods.
  std::uint32_t state = 12345;
  for (auto& p : noise.pixels)
    p = static_cast<std::uint8_t>((state = state * 1664525 + 1013904223) >> 24);
  std::string big;
  // The encoder hands its output over in pieces, and returning true lets it go on.
  ASSERT_FALSE(encodeJpeg(noise, [&](std::string_view b) {
    big.append(b);
    return true;
  }));
  folder_.dir().write("images/leopard/noise.jpg", big);
  folder_.dir().write("images/leopard/small.png", pngFile(16, 16, SPNG_COLOR_TYPE_TRUECOLOR));
  start();

  // Must not be lower than the service's own number of slots; otherwise one would stay free and
  // the last request would prove nothing.
  const unsigned slots = std::max(2u, usableCores());
  std::vector<UniqueFd> stalled;
  for (unsigned i = 0; i < slots; ++i) {
    // Each request uses a public name of its own for the same picture.
    stalled.push_back(stalledRequest(folder_.port(), "/image/" + seedPicture("leopard/noise.jpg")));
  }
  // Each of them is being sent its reply.
  for (unsigned i = 0; i < slots; ++i) {
    // A readable byte shows that the service has begun to send this reply. Waiting for it on each
    // socket makes sure the stalls are in place before the last request. Nothing is read here, so
    // they last.
    pollfd p{stalled[i].get().value(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 60000), 1) << "stalled request " << i << " got no byte";
  }
  // The stalled sockets stay open until the test ends. If they held the slots, this request would
  // get no picture within its 20 seconds.
  HttpReply r = httpExchange(
      folder_.port(),
      "GET /image/" + seedPicture("leopard/small.png") + " HTTP/1.1\r\nHost: t\r\n\r\n",
      std::chrono::seconds(20));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(headerOr(r, "Content-Type"), "image/jpeg");
}

}  // namespace
}  // namespace tessaly
