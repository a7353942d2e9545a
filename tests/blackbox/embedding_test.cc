// What an embedding site fetches from the real binary: the widget's files with their validators.
#include <string>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "support/http_client.h"
#include "support/jpeg_fixtures.h"
#include "support/service_fixture.h"
#include "support/test_env.h"

namespace tessaly {
namespace {

using testing::ServiceFolder;
using testing::ServiceProcess;

class Embedding : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSALY_REQUIRE_MONGO();
    folder_.dir().write("images/leopard/a.jpg", greyJpegFile(24, 20));
  }
  void start(const std::string& settings) {
    if (!settings.empty()) folder_.addSettings(settings);
    service_ = folder_.startAndWait();
    ASSERT_TRUE(service_) << "the service did not come up";
  }
  HttpReply getWith(const std::string& target, const std::string& extraHeaders) {
    return httpExchange(folder_.port(), "GET " + target + " HTTP/1.1\r\nHost: t\r\n" +
                                            extraHeaders + "Connection: close\r\n\r\n");
  }

  ServiceFolder folder_;
  std::unique_ptr<ServiceProcess> service_;
};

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
    ASSERT_EQ(etag.size(), 22u) << etag;
    ASSERT_EQ(etag.front(), '"');

    struct Condition {
      std::string ifNoneMatch;
      int status;
    };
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
  EXPECT_EQ(headerOr(cross, "Access-Control-Allow-Origin"), "https://site.example");
}

}  // namespace
}  // namespace tessaly
