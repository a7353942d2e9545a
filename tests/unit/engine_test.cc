// Captcha generation, answer judging and picture serving, on the in-memory store.
#include "captcha/engine.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "adapters/process.h"
#include "captcha/generate.h"
#include "captcha/pictures.h"
#include "captcha/uuid.h"
#include "captcha/validate.h"
#include "dataset/dataset.h"
#include "support/capture.h"
#include "support/find_record.h"
#include "support/jpeg_markers.h"
#include "support/memory_store.h"
#include "support/recording_store.h"
#include "support/temp_dir.h"

namespace tessaly {
namespace {

using Names = std::vector<std::string>;
using Sel = std::vector<std::int64_t>;

// Numbered identifiers; the one numbered `failAt` (from 0) fails. Batches
// are recorded by size and made one identifier after the other.
class CountingIds : public IdSource {
 public:
  // Notes the size of the batch, then leaves the work to the base class, which comes back to newId
  // below for each identifier.
  Error newIds(std::size_t count, std::vector<std::string>& ids) override {
    {
      // The lock covers only the note and is released before identifiers are made, so batches of
      // several threads may interleave.
      std::lock_guard lock(mu_);
      batches.push_back(count);
    }
    return IdSource::newIds(count, ids);
  }
  Error newId(std::string& id) override {
    // The number is used up even when the call then fails, so later identifiers keep their places
    // in the count.
    int n = next_++;
    if (n == failAt) return Error::Of("ids: refused");
    // Pads the number to the twelve digits of the last UUID group: 7 becomes eleven zeros and a 7.
    // An int has at most ten digits, so the padding length cannot go below zero.
    id = "00000000-0000-4000-8000-" + std::string(12 - std::to_string(n).size(), '0') +
         std::to_string(n);
    return Error();
  }
  // Atomic because the concurrent test calls newId from several threads, and two of them must not
  // get the same number.
  std::atomic<int> next_{0};
  // Numbers start at 0, so -1 matches none and nothing fails.
  int failAt = -1;
  std::mutex mu_;
  std::vector<std::size_t> batches;  // guarded by mu_ while threads run
};

// A missing key and a value of another kind both give the marker text, so a comparison fails with
// a readable message instead of following a null pointer.
std::string textOf(const Document& doc, const char* key) {
  const Value* v = doc.find(key);
  return v != nullptr && v->kind == Value::Kind::kText ? v->text : "<missing>";
}

// The marker is a list of one element, so a missing key cannot pass for a list that was stored
// empty.
Names listOf(const Document& doc, const char* key) {
  const Value* v = doc.find(key);
  return v != nullptr && v->kind == Value::Kind::kList ? v->list : Names{"<missing>"};
}

class Engine : public ::testing::Test {
 protected:
  // Files add up: the whole folder is read again, including what the test wrote before the call.
  // The result is assigned to dataset_, the object engine_ was built with, and that is how the
  // engine gets to see the new pictures.
  void useImages(const Names& files) {
    for (const std::string& f : files) images_.write("imgs/" + f, "x");
    dataset_ = readDataset(images_.file("imgs"));
  }
  GeneratedCaptcha generate(int count = 6) { return generateCaptcha(engine_, count); }
  std::vector<Document> documents(const std::string& c) const { return store_.documents(c); }
  // Stores a solution whose pictures are of these categories.
  std::string storeSolution(const Names& categories) {
    // The fields are the identifier, the file names, their categories, the question and an empty
    // date. There is one "f.jpg" for each category, so both lists have the same length.
    CaptchaSol sol{"sol-" + std::to_string(next_++), Names(categories.size(), "f.jpg"), categories,
                   "leopard", ""};
    EXPECT_FALSE(insertRecord(engine_.solutions, sol));
    return sol.Id;
  }

  testing::TempDir images_;
  Dataset dataset_;
  MemoryStore store_;
  CountingIds ids_;
  // Declared after the dataset, the store and the identifiers, because members are initialised in
  // order of declaration and this one is built from them.
  CaptchaEngine engine_{dataset_, Collection{&store_, "captchas"},
                        Collection{&store_, "captchassolutions"},
                        Collection{&store_, "imgfakepath"}, ids_};
  int next_ = 0;
};

// With one picture in one category every draw has the same result, so the random choice cannot
// disturb the exact comparisons.
TEST_F(Engine, SixPicturesAreDrawnNamedAndStoredInOrder) {
  useImages({"leopard/only.jpg"});
  GeneratedCaptcha made = generate();
  ASSERT_EQ(made.outcome, CaptchaOutcome::kMade);
  const Captcha& c = made.captcha;
  // The captcha takes number 0 of the batch and its pictures take 1 to 6.
  EXPECT_EQ(c.Id, "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(c.Question, "leopard");
  EXPECT_EQ(c.Date, "");
  ASSERT_EQ(c.Imgs.size(), 6u);
  for (size_t k = 0; k < c.Imgs.size(); ++k) {
    // Eleven zeros are written out here and k + 1 supplies the twelfth digit, which works for up
    // to nine pictures. The name ends in .png although the picture drawn is a .jpg.
    EXPECT_EQ(c.Imgs[k], "00000000-0000-4000-8000-00000000000" + std::to_string(k + 1) + ".png");
  }

  auto fakes = documents("imgfakepath");
  ASSERT_EQ(fakes.size(), 6u);
  for (size_t k = 0; k < fakes.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(textOf(fakes[k], "captchaid"), c.Id);
    // The real path includes the category, while the solution below keeps the file name and the
    // category in two lists.
    EXPECT_EQ(textOf(fakes[k], "real"), "leopard/only.jpg");
    EXPECT_EQ(textOf(fakes[k], "fake"), c.Imgs[k]);
  }
  auto captchas = documents("captchas");
  ASSERT_EQ(captchas.size(), 1u);
  EXPECT_EQ(captchas[0], toDocument(c));
  auto sols = documents("captchassolutions");
  ASSERT_EQ(sols.size(), 1u);
  EXPECT_EQ(textOf(sols[0], "id"), c.Id);
  EXPECT_EQ(listOf(sols[0], "imgs"), Names(6, "only.jpg"));
  EXPECT_EQ(listOf(sols[0], "imgssolution"), Names(6, "leopard"));
  EXPECT_EQ(textOf(sols[0], "question"), "leopard");
}

// Asking for no pictures succeeds even when there are none to draw from; the same lack of pictures
// gives kNoImages when six are wanted.
TEST_F(Engine, NoPicturesStillStoresTheCaptchaAndItsSolution) {
  dataset_ = readDataset(images_.file("nothing-here"));
  GeneratedCaptcha made = generate(0);
  ASSERT_EQ(made.outcome, CaptchaOutcome::kMade);
  EXPECT_FALSE(made.captcha.Id.empty());
  EXPECT_TRUE(made.captcha.Imgs.empty());
  EXPECT_TRUE(documents("imgfakepath").empty());
  ASSERT_EQ(documents("captchas").size(), 1u);
  ASSERT_EQ(documents("captchassolutions").size(), 1u);
  // An absent key would come back as the one-element marker list, so this proves that an empty
  // list was stored.
  EXPECT_TRUE(listOf(documents("captchassolutions")[0], "imgssolution").empty());
}

TEST_F(Engine, OnlyCategoriesWithEntriesAreDrawn) {
  images_.mkdir("imgs/empty");
  // Both extra entries are listed as categories but hold no pictures, so a draw over all
  // categories would run into them.
  images_.write("imgs/plain-file", "x");
  useImages({"cat/a.png", "dog/b.png"});
  // Five captchas of six pictures make thirty draws, enough for both categories to turn up. If
  // draws are even and independent, one of the two is missed about once in 2^29 runs.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(generate().outcome, CaptchaOutcome::kMade);
  std::set<std::string> seen;
  for (const auto& doc : documents("imgfakepath")) seen.insert(textOf(doc, "real"));
  EXPECT_EQ(seen, (std::set<std::string>{"cat/a.png", "dog/b.png"}));
}

TEST_F(Engine, NothingToDrawFromIsReportedAndStoresNothing) {
  images_.mkdir("imgs/empty");
  images_.write("imgs/plain-file", "x");
  dataset_ = readDataset(images_.file("imgs"));
  EXPECT_EQ(generate().outcome, CaptchaOutcome::kNoImages);
  EXPECT_TRUE(documents("captchas").empty());
  // The check for pictures comes before the batch of identifiers, so a refused request does not
  // start any uuidgen runs.
  EXPECT_EQ(ids_.next_, 0) << "no identifier is asked for";
}

// Each row makes one step of the generation fail; the captcha is never
// handed out, the cause is logged, and what was stored before stays.
TEST_F(Engine, AFailedStepIsLoggedAndTheCaptchaIsNeverHandedOut) {
  useImages({"leopard/a.jpg"});
  struct Case {
    const char* name;
    int failingId;        // the identifier that cannot be made, or -1
    int failingInsert;    // the insert that is refused, or -1
    bool storeDown;       // every store operation fails
    size_t picturesLeft;  // picture documents stored before the failure
    size_t captchasLeft;
    const char* wantLog;
  };
  // Identifier 0 belongs to the captcha, so failing number 4 hits the fourth picture. Inserts are
  // numbered in the same way: 0 is the pictures, 1 the captcha and 2 the solution. Nothing is
  // taken back after a failure, hence six picture documents remain when the captcha's insert is
  // refused.
  const Case cases[] = {
      {"the captcha's identifier", 0, -1, false, 0, 0, "ids: refused"},
      // Every identifier is made before anything is stored.
      {"the fourth picture's name", 4, -1, false, 0, 0, "ids: refused"},
      {"the store", -1, -1, true, 0, 0, "store down"},
      {"the pictures' insert", -1, 0, false, 0, 0, "insert refused"},
      {"the captcha's insert", -1, 1, false, 6, 0, "insert refused"},
      {"the solution's insert", -1, 2, false, 6, 1, "insert refused"},
  };
  // Each row gets a store, an identifier source and an engine of its own, so the counts of what is
  // left start from zero.
  auto check = [&](const Case& c) {
    testing::RecordingStore recording;
    MemoryStore& store = recording.memory;
    recording.failInsertAt = c.failingInsert;
    CountingIds ids;
    ids.failAt = c.failingId;
    if (c.storeDown) store.failWith(Error::Of("store down"));
    CaptchaEngine engine{dataset_, Collection{&recording, "captchas"},
                         Collection{&recording, "captchassolutions"},
                         Collection{&recording, "imgfakepath"}, ids};
    // Must exist before the generation starts, or the logged cause would be missed.
    testing::LogCapture log;
    GeneratedCaptcha made = generateCaptcha(engine, 6);
    EXPECT_EQ(made.outcome, CaptchaOutcome::kFailed);
    EXPECT_TRUE(made.captcha.Id.empty());
    EXPECT_NE(log.text().find(c.wantLog), std::string::npos) << log.text();
    // Lifts the failure set above before the stored documents are looked at.
    store.failWith(Error());
    EXPECT_EQ(store.documents("imgfakepath").size(), c.picturesLeft);
    EXPECT_EQ(store.documents("captchas").size(), c.captchasLeft);
    EXPECT_TRUE(store.documents("captchassolutions").empty());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// A captcha costs one batch of identifiers and three inserts (the pictures
// together, in order), whatever the number of pictures; none without pictures.
TEST_F(Engine, ACaptchaIsOneBatchOfIdentifiersAndThreeInserts) {
  useImages({"leopard/a.jpg", "cat/b.jpg"});
  struct Case {
    int count;
    std::vector<std::size_t> batches;
    std::vector<std::string> inserts;
  };
  // A batch holds one identifier for the captcha and one for each picture: six pictures need 7.
  // With none, the pictures' insert is left out instead of being sent empty.
  const Case cases[] = {
      {6, {7}, {"insert imgfakepath x6", "insert captchas x1", "insert captchassolutions x1"}},
      {1, {2}, {"insert imgfakepath x1", "insert captchas x1", "insert captchassolutions x1"}},
      {0, {1}, {"insert captchas x1", "insert captchassolutions x1"}},
  };
  auto check = [&](const Case& c) {
    testing::RecordingStore recording;
    CountingIds ids;
    CaptchaEngine engine{dataset_, Collection{&recording, "captchas"},
                         Collection{&recording, "captchassolutions"},
                         Collection{&recording, "imgfakepath"}, ids};
    GeneratedCaptcha made = generateCaptcha(engine, c.count);
    EXPECT_EQ(made.outcome, CaptchaOutcome::kMade);
    EXPECT_EQ(ids.batches, c.batches);
    EXPECT_EQ(recording.writes(), c.inserts);
    // The pictures' documents keep the order of the captcha's names.
    auto fakes = recording.memory.documents("imgfakepath");
    EXPECT_EQ(fakes.size(), made.captcha.Imgs.size());
    // Both sizes bound the loop, because the EXPECT above reports a difference but does not stop
    // the check.
    for (size_t k = 0; k < fakes.size() && k < made.captcha.Imgs.size(); ++k) {
      EXPECT_EQ(textOf(fakes[k], "fake"), made.captcha.Imgs[k]) << k;
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    check(c);
  }
}

TEST(JudgeSelection, ComparesPositionByPosition) {
  // The right answer has 1 where the category equals the question and 0 elsewhere, so this
  // solution wants 1, 0, 1, 0, 0, 0.
  const CaptchaSol sol{"c",
                       Names(6, "f.jpg"),
                       {"leopard", "cat", "leopard", "dog", "cat", "Leopard"},
                       "leopard",
                       ""};
  // No position matches the question here, so choosing nothing is the right answer.
  const CaptchaSol none{
      "n", Names(6, "f.jpg"), {"cat", "cat", "dog", "dog", "car", "car"}, "leopard", ""};
  struct Case {
    const CaptchaSol* sol;
    Sel selection;
    bool want;
  };
  // Just 0 and 1 are accepted as entries: 2 at a matching position is wrong, and so is -1 at one
  // that does not match. A selection that is too short fails, even when the entries it has are
  // right.
  const Case cases[] = {
      {&sol, {1, 0, 1, 0, 0, 0}, true},
      {&sol, {1, 0, 0, 0, 0, 0}, false},
      {&sol, {1, 0, 1, 0, 0, 1}, false},  // a category differing only in case is not the question
      {&sol, {1, 0, 2, 0, 0, 0}, false},
      {&sol, {1, -1, 1, 0, 0, 0}, false},
      {&sol, {1, 0, 1, 0, 0, 0, 1}, true},  // an entry too many is ignored
      {&sol, {1, 0, 1, 0, 0}, false},       // one too few
      {&sol, {}, false},
      {&none, {0, 0, 0, 0, 0, 0}, true},
      {&none, {0, 0, 0, 0, 0, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.selection) + " for " + c.sol->Id);
    EXPECT_EQ(judgeSelection(*c.sol, c.selection), c.want);
  }
  // An empty solution is solved by any selection, the empty one included.
  EXPECT_TRUE(judgeSelection(CaptchaSol{}, {}));
}

TEST_F(Engine, AnswersAreJudgedAgainstTheStoredSolution) {
  const std::string id = storeSolution({"leopard", "cat", "leopard", "dog", "cat", "Leopard"});
  struct Case {
    std::string id;
    Sel selection;
    bool want;
  };
  // The last row matters because an empty solution is solved by an empty selection. An identifier
  // without a record must be refused before judging, not judged against a default solution.
  const Case cases[] = {
      {id, {1, 0, 1, 0, 0, 0}, true},
      {id, {1, 0, 0, 0, 0, 0}, false},
      {"never-handed-out", {0, 0, 0, 0, 0, 0}, false},
      {"", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.selection) + " for " + c.id);
    EXPECT_EQ(validateCaptcha(engine_, CaptchaAnswer{c.id, c.selection}), c.want);
  }
  // Judging changes nothing: the same right answer is right again.
  EXPECT_TRUE(validateCaptcha(engine_, CaptchaAnswer{id, {1, 0, 1, 0, 0, 0}}));
}

TEST_F(Engine, AFailedLookUpIsLoggedAndJudgedFalse) {
  const std::string id = storeSolution({"leopard"});
  {
    testing::LogCapture log;
    // The inner block ends this capture before the next one begins, so each log shows one cause
    // only.
    EXPECT_FALSE(validateCaptcha(engine_, CaptchaAnswer{"never-handed-out", {0}}));
    EXPECT_NE(log.text().find(" not found\n"), std::string::npos) << log.text();
  }
  // The solution is stored before the store starts to fail, and {1} would be its right answer. The
  // refusal below can therefore come only from the failed look-up.
  store_.failWith(Error::Of("find in captchassolutions: no reachable servers"));
  testing::LogCapture log;
  EXPECT_FALSE(validateCaptcha(engine_, CaptchaAnswer{id, {1}}));
  EXPECT_NE(log.text().find("no reachable servers"), std::string::npos) << log.text();
}

TEST_F(Engine, ConcurrentGenerationAndValidationStayIndependent) {
  useImages({"leopard/a.jpg", "cat/b.jpg"});
  constexpr int kThreads = 6, kEach = 4;
  // Sized before the threads start. Each thread writes only to its own slot of both vectors, so
  // neither needs a lock.
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied, since the loop variable changes while the threads run; the rest
    // is shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        GeneratedCaptcha g = generate();
        CaptchaSol sol;
        // findRecord returns an error, which tests as true, so a captcha whose solution cannot be
        // read back counts as wrong.
        if (g.outcome != CaptchaOutcome::kMade ||
            findRecord(engine_.solutions, "id", g.captcha.Id, sol)) {
          ++wrong[t];
          continue;
        }
        made[t].push_back(g.captcha.Id);
        CaptchaAnswer right{g.captcha.Id, {}};
        // Builds the right answer from the stored categories: the comparison becomes 1 for a
        // leopard and 0 for anything else.
        for (const std::string& cat : sol.ImgsSolution) right.Selection.push_back(cat == "leopard");
        CaptchaAnswer changed = right;
        // Turns 1 into 0 and 0 into 1. One changed position is enough to make the answer wrong.
        changed.Selection[0] = 1 - changed.Selection[0];
        if (!validateCaptcha(engine_, right) || validateCaptcha(engine_, changed)) ++wrong[t];
      }
    });
  }
  // All threads must have ended before the results are read without a lock.
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(wrong[t], 0) << "thread " << t;
    all.insert(made[t].begin(), made[t].end());
  }
  // The set drops repeats, so 6 threads with 4 captchas each give 24 only if every identifier is
  // distinct and no captcha was skipped.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

// ---- uuidgen, through stand-ins first on PATH.

// Puts a folder of command stand-ins first on PATH for the test's lifetime.
class PathPrefix {
 public:
  // The old path is copied because setenv may invalidate the text that getenv returned. It stays
  // behind the new folder, so the scripts still find sleep, yes and ls. PATH must be set when this
  // runs.
  explicit PathPrefix(const std::string& dir) : old_(getenv("PATH")) {
    setenv("PATH", (dir + ":" + old_).c_str(), 1);
  }
  ~PathPrefix() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(Uuid, FailuresOfTheCommandAreErrors) {
  struct Case {
    const char* name;
    const char* script;  // nullptr: no uuidgen anywhere on PATH
    const char* wantError;
  };
  // The second script prints a well-formed UUID and still fails, so the exit status counts as well
  // as the output.
  const Case cases[] = {
      {"missing", nullptr, "exec: \"uuidgen\": executable file not found in $PATH"},
      {"exit status 3", "#!/bin/sh\necho 0b6a1f1e-0000-4000-8000-000000000000\nexit 3\n",
       "exit status 3"},
      {"prints nothing", "#!/bin/sh\nexit 0\n", "uuidgen"},
  };
  auto check = [](const Case& c) {
    testing::TempDir bin;
    std::string oldPath = getenv("PATH");
    // Filled only when there is a script, but declared out here so that the prefix outlasts the
    // block and is in force during the run.
    std::unique_ptr<PathPrefix> prefix;
    if (c.script) {
      bin.write("uuidgen", c.script);
      ::chmod(bin.file("uuidgen").c_str(), 0755);
      prefix = std::make_unique<PathPrefix>(bin.path());
    } else {
      // Replaces the whole path by an empty folder; merely putting it first would let a real
      // uuidgen be found.
      setenv("PATH", bin.path().c_str(), 1);
    }
    std::string id;
    Error err = UuidgenIdSource().newId(id);
    // Undoes the replacement made for the missing command. For the other rows it sets the value
    // that the prefix restores again at the end.
    setenv("PATH", oldPath.c_str(), 1);
    EXPECT_TRUE(err);
    EXPECT_NE(err.text().find(c.wantError), std::string::npos) << err.text();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// What generateUUID makes of a stand-in's output: only line feeds are
// removed, and what is left must be one UUID in its text form.
TEST(Uuid, OnlyOneUuidInItsTextFormIsAnIdentifier) {
  struct Case {
    const char* name;
    const char* script;
    // Filled even when the text is refused, so callers must look at the error and not at whether
    // the identifier is empty.
    const char* wantId;     // what `id` holds afterwards
    const char* wantError;  // nullptr: no error
  };
  const char* kBad = "uuidgen: printed something other than one UUID";
  // Line feeds go before the text is judged, so two UUIDs on two lines join into one text of 72
  // characters and are refused. The row with misplaced dashes has the right 36 characters, so
  // length alone does not decide. What a script prints to standard error does not end up in the
  // identifier.
  const Case cases[] = {
      {"one UUID and a line feed", "#!/bin/sh\necho 0b6a1f1e-93c4-4d2a-8f11-5e0c7a9b3d24\n",
       "0b6a1f1e-93c4-4d2a-8f11-5e0c7a9b3d24", nullptr},
      {"upper-case hex digits", "#!/bin/sh\necho 0B6A1F1E-93C4-4D2A-8F11-5E0C7A9B3D24\n",
       "0B6A1F1E-93C4-4D2A-8F11-5E0C7A9B3D24", nullptr},
      {"line feeds inside are removed too",
       "#!/bin/sh\nprintf '0b6a1f1e-93c4\\n-4d2a-8f11-5e0c7a9b3d24\\n\\n'\n",
       "0b6a1f1e-93c4-4d2a-8f11-5e0c7a9b3d24", nullptr},
      // A carriage return is not a line feed: it stays, and the text is no UUID.
      {"a carriage return stays", "#!/bin/sh\nprintf 'abc-def\\r\\n'\necho 'to stderr' >&2\n",
       "abc-def\r", kBad},
      {"a UUID and a carriage return",
       "#!/bin/sh\nprintf '0b6a1f1e-93c4-4d2a-8f11-5e0c7a9b3d24\\r\\n'\n",
       "0b6a1f1e-93c4-4d2a-8f11-5e0c7a9b3d24\r", kBad},
      {"arbitrary text", "#!/bin/sh\necho 'hello, world'\n", "hello, world", kBad},
      {"two UUIDs",
       "#!/bin/sh\necho 0b6a1f1e-93c4-4d2a-8f11-5e0c7a9b3d24\necho "
       "1b6a1f1e-93c4-4d2a-8f11-5e0c7a9b3d24\n",
       "0b6a1f1e-93c4-4d2a-8f11-5e0c7a9b3d241b6a1f1e-93c4-4d2a-8f11-5e0c7a9b3d24", kBad},
      {"dashes in the wrong places", "#!/bin/sh\necho 0b6a1f1e9-3c4-4d2a-8f11-5e0c7a9b3d24\n",
       "0b6a1f1e9-3c4-4d2a-8f11-5e0c7a9b3d24", kBad},
      {"a letter that is no hex digit", "#!/bin/sh\necho 0b6a1f1e-93c4-4d2a-8f11-5e0c7a9b3d2g\n",
       "0b6a1f1e-93c4-4d2a-8f11-5e0c7a9b3d2g", kBad},
      {"no dashes", "#!/bin/sh\necho 0b6a1f1e93c44d2a8f115e0c7a9b3d24\n",
       "0b6a1f1e93c44d2a8f115e0c7a9b3d24", kBad},
      {"spaces around", "#!/bin/sh\necho ' 0b6a1f1e-93c4-4d2a-8f11-5e0c7a9b3d24'\n",
       " 0b6a1f1e-93c4-4d2a-8f11-5e0c7a9b3d24", kBad},
  };
  auto check = [&](const Case& c) {
    testing::TempDir bin;
    bin.write("uuidgen", c.script);
    ::chmod(bin.file("uuidgen").c_str(), 0755);
    // Restores the path when the check returns, before the next row sets its own.
    PathPrefix prefix(bin.path());
    std::string id;
    const Error err = generateUUID(id);
    EXPECT_EQ(id, c.wantId);
    if (c.wantError) {
      EXPECT_TRUE(err);
      EXPECT_EQ(err.text(), c.wantError);
    } else {
      EXPECT_FALSE(err) << err.text();
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// A stand-in that never ends or floods its output is killed: the request
// fails instead of waiting or filling memory.
TEST(Uuid, ACommandThatHangsOrFloodsIsKilledAndFails) {
  struct Case {
    const char* name;
    const char* script;
    const char* wantError;
  };
  // The second row has printed a valid UUID before it hangs, and still fails: the command must end
  // for its output to count. Both hanging rows wait out the full 5000 ms, so they dominate the
  // running time of this test. The cap applies to standard error as well.
  const Case cases[] = {
      // The shell's child holds the pipe too: the whole group goes.
      {"hangs", "#!/bin/sh\nsleep 60\n", "uuidgen: killed after 5000 ms without ending"},
      {"hangs after a UUID",
       "#!/bin/sh\necho 0b6a1f1e-93c4-4d2a-8f11-5e0c7a9b3d24\nexec sleep 60\n",
       "uuidgen: killed after 5000 ms without ending"},
      {"floods standard output", "#!/bin/sh\nexec yes 0b6a1f1e-93c4-4d2a-8f11-5e0c7a9b3d24\n",
       "uuidgen: killed after more than 4096 bytes of output"},
      {"floods standard error", "#!/bin/sh\nexec yes >&2\n",
       "uuidgen: killed after more than 4096 bytes of output"},
  };
  auto check = [](const Case& c) {
    testing::TempDir bin;
    bin.write("uuidgen", c.script);
    ::chmod(bin.file("uuidgen").c_str(), 0755);
    PathPrefix prefix(bin.path());
    std::string id;
    const Error err = generateUUID(id);
    EXPECT_TRUE(err);
    EXPECT_EQ(err.text(), c.wantError);
    // A killed run may leave the output gathered so far, but not more than the cap.
    EXPECT_LE(id.size(), 4096u);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// Run limits of the launcher itself, with short bounds.
TEST(RunCommand, LimitsEndTheRunAndKeepWhatCameBeforeTheCap) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    RunLimits limits;
    const char* wantError;  // nullptr: no error
    std::size_t wantOut;    // bytes of standard output collected
  };
  using std::chrono::milliseconds;
  // The cap itself is allowed: 16 bytes pass, while the 17 of the next row end the run and leave
  // the first 16. The deadline row sleeps far longer than its 200 ms, so it cannot end by itself
  // in time.
  const Case cases[] = {
      {"ends within the deadline",
       {"sh", "-c", "printf abc"},
       {milliseconds(10000), 16},
       nullptr,
       3},
      {"output exactly at the cap",
       {"sh", "-c", "printf 0123456789abcdef"},
       {milliseconds(10000), 16},
       nullptr,
       16},
      {"output one byte past the cap",
       {"sh", "-c", "printf 0123456789abcdefg"},
       {milliseconds(10000), 16},
       "sh: killed after more than 16 bytes of output",
       16},
      {"still running at the deadline",
       {"sleep", "60"},
       {milliseconds(200), 0},
       "sleep: killed after 200 ms without ending",
       0},
      {"no limits", {"sh", "-c", "printf abc"}, {}, nullptr, 3},
  };
  auto check = [](const Case& c) {
    CommandOutput output;
    const Error err = runCommand(c.argv, output, c.limits);
    if (c.wantError) {
      EXPECT_TRUE(err);
      EXPECT_EQ(err.text(), c.wantError);
    } else {
      EXPECT_FALSE(err) << err.text();
    }
    // Checked for failed runs too, since output from before the kill is kept.
    EXPECT_EQ(output.out.size(), c.wantOut);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// The launcher's property, seen through its own output (which is no UUID).
TEST(Uuid, TheChildInheritsNoDescriptorButTheStandardThree) {
  testing::TempDir bin;
  // /proc/self is the ls process itself, so the list shows what passed from this test through the
  // launcher and the shell. tr puts it on one line.
  bin.write("uuidgen", "#!/bin/sh\nls /proc/self/fd | tr '\\n' ' '\n");
  ::chmod(bin.file("uuidgen").c_str(), 0755);
  PathPrefix prefix(bin.path());
  // Without O_CLOEXEC a descriptor survives exec, so the launcher has to keep it from the child.
  // If it came through, a further number would appear in the list.
  int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec on purpose
  CommandOutput output;
  EXPECT_FALSE(runCommand({"uuidgen"}, output));
  ::close(leaked);
  // ls itself opens one descriptor for /proc/self/fd.
  EXPECT_EQ(output.out, "0 1 2 3 ");
}

// A batch starts one uuidgen per identifier; one failing run fails the
// batch with its error, and every run's output is still taken.
TEST(Uuid, ABatchRunsOneCommandPerIdentifier) {
  struct Case {
    const char* name;
    const char* script;     // $1 is a folder of the test's own
    const char* wantError;  // "" for none
  };
  // $$ is the process number of the shell, so separate runs print separate identifiers, padded to
  // twelve digits. In the third script mkdir succeeds for exactly one of the five runs, because a
  // folder can be created only once; that run exits with 4 and the others with 0.
  const Case cases[] = {
      {"every run prints its own", "#!/bin/sh\nprintf '00000000-0000-4000-8000-%012d\\n' $$\n", ""},
      {"every run fails", "#!/bin/sh\nprintf '00000000-0000-4000-8000-%012d\\n' $$\nexit 3\n",
       "exit status 3"},
      {"one run of the batch fails",
       "#!/bin/sh\nprintf '00000000-0000-4000-8000-%012d\\n' $$\n"
       "mkdir \"$TESSALY_TEST_ONCE/once\" 2>/dev/null && exit 4\nexit 0\n",
       "exit status 4"},
      {"every run prints the same identifier",
       "#!/bin/sh\necho 0b6a1f1e-93c4-4d2a-8f11-5e0c7a9b3d24\n",
       "uuidgen: printed the same identifier twice"},
  };
  auto check = [](const Case& c) {
    testing::TempDir bin;
    bin.write("uuidgen", c.script);
    ::chmod(bin.file("uuidgen").c_str(), 0755);
    // The scripts learn the folder through the environment, which the commands inherit. It must be
    // set before the batch starts, and each row has a new folder, so "once" does not exist yet.
    setenv("TESSALY_TEST_ONCE", bin.path().c_str(), 1);
    PathPrefix prefix(bin.path());
    std::vector<std::string> ids;
    Error err = UuidgenIdSource().newIds(5, ids);
    unsetenv("TESSALY_TEST_ONCE");
    EXPECT_EQ(err.text(), c.wantError);
    // Leaves only this check, not the whole test. The variable has been removed by then, and the
    // prefix is undone by its destructor.
    ASSERT_EQ(ids.size(), 5u);
    std::set<std::string> distinct(ids.begin(), ids.end());
    // The row whose script repeats one identifier is recognised by the word "same" in its name, so
    // renaming it changes what is checked.
    if (std::string_view(c.name).find("same") == std::string_view::npos) {
      EXPECT_EQ(distinct.size(), 5u) << "five processes ran";
    }
    // Holds for the failing rows as well, since each script prints its UUID before it exits.
    for (const std::string& id : ids) EXPECT_TRUE(isUuidText(id)) << id;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
  testing::TempDir empty;
  std::string oldPath = getenv("PATH");
  // The path holds only an empty folder, so none of the three commands can be started.
  setenv("PATH", empty.path().c_str(), 1);
  std::vector<std::string> ids;
  Error err = UuidgenIdSource().newIds(3, ids);
  setenv("PATH", oldPath.c_str(), 1);
  EXPECT_EQ(err.text(), "exec: \"uuidgen\": executable file not found in $PATH");
  // The list still gets one place for each identifier asked for, each left empty.
  EXPECT_EQ(ids, std::vector<std::string>(3, ""));
}

}  // namespace
}  // namespace tessaly
