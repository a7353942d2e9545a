// Two service processes on one database: either one serves and judges the
// captchas the other made.
#include <filesystem>

#include <gtest/gtest.h>

#include "support/captcha_client.h"
#include "support/service_fixture.h"
#include "support/test_env.h"

namespace tessaly {
namespace {

using testing::CaptchaClient;
using testing::ServedCaptcha;
using testing::ServiceFolder;
using testing::ServiceProcess;

// Checks a captcha made by `maker`, picture by picture and answer by
// answer, on `judge`.
void checkServedAndJudgedBy(const CaptchaClient& maker, const CaptchaClient& judge) {
  std::optional<ServedCaptcha> made = maker.make();
  // A fatal failure here leaves only this helper, so the calling test still runs its other case.
  // The message asks `maker` for one more captcha just to show the reply body.
  ASSERT_TRUE(made) << maker.getCaptcha().body;
  for (const std::string& name : made->pictures) {
    SCOPED_TRACE(name);
    HttpReply picture = judge.getPicture(name);
    EXPECT_EQ(picture.status, 200) << picture.body;
    const std::string* type = picture.header("Content-Type");
    EXPECT_TRUE(type && *type == "image/jpeg");
  }
  std::optional<std::vector<std::int64_t>> right = judge.solve(*made);
  ASSERT_TRUE(right) << "a picture was not served as one of the folder's";
  // The order matters: the right answer, a wrong one, then the right one again on the maker. The
  // last check passes only if the two earlier answers neither used up the captcha nor changed its
  // verdict.
  EXPECT_EQ(judge.postAnswer(made->id, *right).body, "true\n");
  EXPECT_EQ(judge.postAnswer(made->id, testing::wrongAnswer(*right)).body, "false\n");
  EXPECT_EQ(maker.postAnswer(made->id, *right).body, "true\n") << "the maker judges it the same";
}

TEST(SharedStore, ACaptchaMadeOnOneServiceIsServedAndJudgedOnAnother) {
  TESSALY_REQUIRE_MONGO();
  // Both folders get this one name, which is what joins the two services; each folder still has
  // its own directory and port.
  const std::string database = testing::uniqueDatabaseName("shared");
  ServiceFolder first(testing::testMongoAddress(), database);
  ServiceFolder second(testing::testMongoAddress(), database);
  // One image folder for both, as behind a load balancer.
  testing::writeSizedCategories(first.dir());
  // Pictures written into the first folder show up in the second through this link. The call
  // throws if the second folder already has an `images` entry.
  std::filesystem::create_directory_symlink(first.dir().file("images"),
                                            second.dir().file("images"));
  // Declared after the folders, so both process handles are destroyed before the folders they were
  // started from.
  std::unique_ptr<ServiceProcess> a = first.startAndWait();
  std::unique_ptr<ServiceProcess> b = second.startAndWait();
  ASSERT_TRUE(a && b) << "a service did not come up";

  const CaptchaClient onFirst(first.port()), onSecond(second.port());
  struct Case {
    const char* what;
    const CaptchaClient& maker;
    const CaptchaClient& judge;
  };
  const Case cases[] = {
      {"made on the first, served and judged on the second", onFirst, onSecond},
      {"made on the second, served and judged on the first", onSecond, onFirst},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    checkServedAndJudgedBy(c.maker, c.judge);
  }
}

}  // namespace
}  // namespace tessaly
