// Captcha generation and answer validation against the real test database.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "captcha/generate.h"
#include "captcha/store.h"
#include "captcha/uuid.h"
#include "captcha/validate.h"
#include "dataset/catalogue.h"
#include "support/capture.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace tessaly {
namespace {

using testing::listOf;
using testing::textOf;
using Names = std::vector<std::string>;

// Puts a folder of command stand-ins first on PATH for the test's lifetime.
class PathPrefix {
 public:
  explicit PathPrefix(const std::string& dir) : old_(getenv("PATH")) {
    setenv("PATH", (dir + ":" + old_).c_str(), 1);
  }
  ~PathPrefix() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

class Engine : public testing::StoreTest {
 protected:
  void useImages(const std::vector<std::string>& files) {
    for (const std::string& f : files) images_.write("imgs/" + f, "x");
    readDataset(images_.file("imgs"));
  }
  // Stores a solution whose pictures are of these categories.
  std::string storeSolution(const Names& categories) {
    CaptchaSol sol{"sol-" + std::to_string(next_++), Names(categories.size(), "f.jpg"), categories,
                   "leopard", ""};
    EXPECT_FALSE(insertRecord(captchaSolCollection, sol));
    return sol.Id;
  }

  testing::TempDir images_;
  int next_ = 0;
};

TEST_F(Engine, SixPicturesAreDrawnNamedAndStoredInOrder) {
  useImages({"leopard/only.jpg"});
  GeneratedCaptcha made = generateCaptcha(6);
  ASSERT_EQ(made.outcome, CaptchaOutcome::kMade);
  const Captcha& c = made.captcha;
  EXPECT_EQ(c.Question, "leopard");
  EXPECT_EQ(c.Date, "");
  ASSERT_EQ(c.Imgs.size(), 6u);
  EXPECT_EQ(std::set<std::string>(c.Imgs.begin(), c.Imgs.end()).size(), 6u);
  for (const std::string& name : c.Imgs) {
    EXPECT_EQ(name.size(), 36u + 4u) << name;
    EXPECT_EQ(name.substr(36), ".png");
  }

  auto fakes = documents("imgfakepath");
  ASSERT_EQ(fakes.size(), 6u);
  for (size_t k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(textOf(*fakes[k], "captchaid"), c.Id);
    EXPECT_EQ(textOf(*fakes[k], "real"), "leopard/only.jpg");
    EXPECT_EQ(textOf(*fakes[k], "fake"), c.Imgs[k]);
  }
  auto captchas = documents("captchas");
  ASSERT_EQ(captchas.size(), 1u);
  EXPECT_EQ(textOf(*captchas[0], "id"), c.Id);
  EXPECT_EQ(listOf(*captchas[0], "imgs"), c.Imgs);
  auto sols = documents("captchassolutions");
  ASSERT_EQ(sols.size(), 1u);
  EXPECT_EQ(listOf(*sols[0], "imgs"), Names(6, "only.jpg"));
  EXPECT_EQ(listOf(*sols[0], "imgssolution"), Names(6, "leopard"));
  EXPECT_EQ(textOf(*sols[0], "question"), "leopard");
}

TEST_F(Engine, NoPicturesStillStoresTheCaptchaAndItsSolution) {
  readDataset(images_.file("nothing-here"));
  GeneratedCaptcha made = generateCaptcha(0);
  ASSERT_EQ(made.outcome, CaptchaOutcome::kMade);
  EXPECT_FALSE(made.captcha.Id.empty());
  EXPECT_TRUE(made.captcha.Imgs.empty());
  EXPECT_TRUE(documents("imgfakepath").empty());
  ASSERT_EQ(documents("captchas").size(), 1u);
  ASSERT_EQ(documents("captchassolutions").size(), 1u);
  EXPECT_TRUE(listOf(*documents("captchassolutions")[0], "imgssolution").empty());
}

TEST_F(Engine, OnlyCategoriesWithEntriesAreDrawn) {
  images_.mkdir("imgs/empty");
  images_.write("imgs/plain-file", "x");
  useImages({"cat/a.png", "dog/b.png"});
  std::set<std::string> seen;
  for (int i = 0; i < 5; ++i) {
    GeneratedCaptcha made = generateCaptcha(6);
    ASSERT_EQ(made.outcome, CaptchaOutcome::kMade);
  }
  for (const auto& doc : documents("imgfakepath")) seen.insert(textOf(*doc, "real"));
  EXPECT_EQ(seen, (std::set<std::string>{"cat/a.png", "dog/b.png"}));
}

TEST_F(Engine, NothingToDrawFromIsReportedAndStoresNothing) {
  images_.mkdir("imgs/empty");
  images_.write("imgs/plain-file", "x");
  readDataset(images_.file("imgs"));
  EXPECT_EQ(generateCaptcha(6).outcome, CaptchaOutcome::kNoImages);
  EXPECT_TRUE(documents("captchas").empty());
}

TEST_F(Engine, IdentifierFailuresAreNeverHandedOut) {
  useImages({"leopard/a.jpg"});
  struct Case {
    const char* name;
    const char* script;  // nullptr: no uuidgen anywhere on PATH
    const char* wantLog;
  };
  const Case cases[] = {
      {"missing", nullptr, "exec: \"uuidgen\": executable file not found in $PATH"},
      {"exit status 3", "#!/bin/sh\necho 0b6a1f1e-0000-4000-8000-000000000000\nexit 3\n", "exit status 3"},
      {"prints nothing", "#!/bin/sh\nexit 0\n", "uuidgen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir bin;
    std::unique_ptr<PathPrefix> prefix;
    std::string oldPath = getenv("PATH");
    if (c.script) {
      bin.write("uuidgen", c.script);
      ::chmod(bin.file("uuidgen").c_str(), 0755);
      prefix = std::make_unique<PathPrefix>(bin.path());
    } else {
      setenv("PATH", bin.path().c_str(), 1);
    }
    testing::LogCapture log;
    GeneratedCaptcha made = generateCaptcha(6);
    setenv("PATH", oldPath.c_str(), 1);
    prefix.reset();
    EXPECT_EQ(made.outcome, CaptchaOutcome::kFailed);
    EXPECT_NE(log.text().find(c.wantLog), std::string::npos) << log.text();
    EXPECT_TRUE(documents("captchas").empty());
  }
}

TEST(Uuid, OnlyLineFeedsAreRemovedFromTheOutput) {
  testing::TempDir bin;
  bin.write("uuidgen", "#!/bin/sh\nprintf 'abc-def\\r\\n'\necho 'to stderr' >&2\n");
  ::chmod(bin.file("uuidgen").c_str(), 0755);
  PathPrefix prefix(bin.path());
  std::string id;
  EXPECT_FALSE(generateUUID(id));
  EXPECT_EQ(id, "abc-def\r");
}

TEST(Uuid, TheChildInheritsNoDescriptorButTheStandardThree) {
  testing::TempDir bin;
  bin.write("uuidgen", "#!/bin/sh\nls /proc/self/fd | tr '\\n' ' '\n");
  ::chmod(bin.file("uuidgen").c_str(), 0755);
  PathPrefix prefix(bin.path());
  int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec on purpose
  std::string id;
  EXPECT_FALSE(generateUUID(id));
  ::close(leaked);
  // ls itself opens one descriptor for /proc/self/fd.
  EXPECT_EQ(id, "0 1 2 3 ");
}

TEST_F(Engine, AnswersAreJudgedPositionByPosition) {
  const std::string id = storeSolution({"leopard", "cat", "leopard", "dog", "cat", "Leopard"});
  const std::string none = storeSolution({"cat", "cat", "dog", "dog", "car", "car"});
  using Sel = std::vector<std::int64_t>;
  struct Case {
    std::string id;
    Sel selection;
    bool want;
  };
  const Case cases[] = {
      {id, {1, 0, 1, 0, 0, 0}, true},
      {id, {1, 0, 0, 0, 0, 0}, false},
      {id, {1, 0, 1, 0, 0, 1}, false},  // a category differing only in case is not the question
      {id, {1, 0, 2, 0, 0, 0}, false},
      {id, {1, -1, 1, 0, 0, 0}, false},
      {id, {1, 0, 1, 0, 0, 0, 1}, true},  // an entry too many is ignored
      {id, {1, 0, 1, 0, 0}, false},       // one too few
      {id, {}, false},
      {none, {0, 0, 0, 0, 0, 0}, true},
      {none, {0, 0, 0, 0, 0, 1}, false},
      {"never-handed-out", {0, 0, 0, 0, 0, 0}, false},
      {"", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.selection) + " for " + c.id);
    EXPECT_EQ(validateCaptcha(CaptchaAnswer{c.id, c.selection}), c.want);
  }
  // Judging changes nothing: the same right answer is right again.
  EXPECT_TRUE(validateCaptcha(CaptchaAnswer{id, {1, 0, 1, 0, 0, 0}}));
}

TEST_F(Engine, AnUnknownIdentifierIsLoggedAsNotFound) {
  testing::LogCapture log;
  EXPECT_FALSE(validateCaptcha(CaptchaAnswer{"never-handed-out", {0}}));
  EXPECT_NE(log.text().find(" not found\n"), std::string::npos) << log.text();
}

TEST_F(Engine, ConcurrentGenerationAndValidationStayIndependent) {
  useImages({"leopard/a.jpg", "cat/b.jpg"});
  constexpr int kThreads = 6, kEach = 4;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        GeneratedCaptcha made = generateCaptcha(6);
        if (made.outcome != CaptchaOutcome::kMade) {
          ++wrong[t];
          continue;
        }
        ids[t].push_back(made.captcha.Id);
        CaptchaSol sol;
        if (findRecord(captchaSolCollection, "id", made.captcha.Id, sol)) {
          ++wrong[t];
          continue;
        }
        CaptchaAnswer right{made.captcha.Id, {}};
        for (const std::string& cat : sol.ImgsSolution) right.Selection.push_back(cat == "leopard");
        CaptchaAnswer changed = right;
        changed.Selection[0] = 1 - changed.Selection[0];
        if (!validateCaptcha(right) || validateCaptcha(changed)) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(wrong[t], 0) << "thread " << t;
    all.insert(ids[t].begin(), ids[t].end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace tessaly
