// Reading the image folder again: what replaces the catalogue, what keeps it, and the reload
// thread.
#include "captcha/catalogue_reload.h"

#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/capture.h"
#include "support/temp_dir.h"

namespace tessaly {
namespace {

// Runs CatalogueReload against a real temporary image folder and compares the catalogue it fills
// with what the folder holds. The fixture writes two pictures and loads them; a test then changes
// the folder and has it read again, either directly through reloadOnce or by the reload's own
// thread. Results are looked at through current(), which keeps the snapshot behind its reference
// alive. Where log lines are compared, capture starts after the folder was changed and before the
// reading, so the text belongs to that reading.
class Reload : public ::testing::Test {
 protected:
  // Every test starts from two categories with one picture each. The one-byte files still count as
  // pictures, so no real image data is needed here.
  Reload() {
    dir_.write("imgs/leopard/a.jpg", "x");
    dir_.write("imgs/cat/b.jpg", "x");
    catalogue_.replace(makeSnapshot(readDataset(root()), true));
  }
  std::string root() const { return dir_.file("imgs"); }
  // The snapshot is stored in held_ first, because a reference into a temporary shared_ptr could
  // dangle once the reload thread replaces the catalogue. The reference returned is good until the
  // next call, which reassigns held_.
  const Dataset& current() { return (held_ = catalogue_.current())->dataset; }

  testing::TempDir dir_;
  Catalogue catalogue_{makeSnapshot(Dataset{}, true)};
  std::shared_ptr<const CatalogueSnapshot> held_;
};

// The folder is changed step by step; each row reads it once.
TEST_F(Reload, EachReadingReplacesTheCatalogueOnlyWhenTheFolderChangedAndCanBeUsed) {
  struct Case {
    const char* change;
    std::function<void(const testing::TempDir&)> apply;
    ReloadOutcome want;
    // ROOT stands for the folder's path, which differs from run to run and is put in just before
    // the comparison.
    std::string log;       // the lines logged, in full
    std::size_t pictures;  // in the catalogue in use afterwards
  };
  const std::string kept = "; the catalogue read before stays in use\n";
  // The rows depend on their order: 2 pictures, then 3, two refused readings that leave those 3 in
  // use, then 2. With two leopards against one other picture, the smaller side allows one each,
  // hence "1 left out".
  const Case cases[] = {
      {"nothing", [](const testing::TempDir&) {}, ReloadOutcome::kUnchanged, "", 2},
      {"a picture added", [](const testing::TempDir& d) { d.write("imgs/leopard/c.jpg", "x"); },
       ReloadOutcome::kReplaced,
       "dataset reloaded: 2 categories, 3 pictures (before: 2 categories, 2 pictures)\n"
       "warning: balanced draws: 1 of 2 pictures of \"leopard\" and 1 of 1 others in use (1 left "
       "out so "
       "that every picture shows as often); a blind answer passes 1 in 64 (1.56%), one that "
       "guesses a label for each picture and keeps it 25.8% on average, and counting how often "
       "pictures show tells it nothing more; only 1 pictures a side, fewer than 1000: a bot that "
       "learns labels from its answers knows them all after about 14 answers\n",
       3},
      {"the folder moved away",
       [](const testing::TempDir& d) {
         std::filesystem::rename(d.file("imgs"), d.file("elsewhere"));
       },
       ReloadOutcome::kKept, "dataset reload: cannot list ROOT: no such file or directory" + kept,
       3},
      {"back with every picture gone",
       [](const testing::TempDir& d) {
         // The root can be listed again, but it has one empty category and a loose text file. That
         // is a different refusal from the missing folder above.
         std::filesystem::remove_all(d.file("elsewhere"));
         d.mkdir("imgs/leopard");
         d.write("imgs/readme.txt", "x");
       },
       ReloadOutcome::kKept, "dataset reload: no category of ROOT holds a picture" + kept, 3},
      {"a new set of pictures",
       [](const testing::TempDir& d) {
         // The line for this row must say "before: 3 pictures", which shows that the two refused
         // readings did not touch the catalogue.
         d.write("imgs/leopard/n1.jpg", "x");
         d.write("imgs/dog/n2.jpg", "x");
       },
       ReloadOutcome::kReplaced,
       "dataset reloaded: 2 categories, 2 pictures (before: 2 categories, 3 pictures)\n"
       "warning: balanced draws: 1 of 1 pictures of \"leopard\" and 1 of 1 others in use; a blind "
       "answer "
       "passes 1 in 64 (1.56%), one that guesses a label for each picture and keeps it 25.8% on "
       "average, and counting how often pictures show tells it nothing more; only 1 pictures a "
       "side, fewer than 1000: a bot that learns labels from its answers knows them all after "
       "about 14 answers\n",
       2},
  };
  // start() is not called in this test, so the hour plays no part and each reading happens on this
  // thread, right after its change.
  CatalogueReload reload(catalogue_, root(), std::chrono::hours(1), true, 6);
  // Taken before the first reading and held to the end, to show that replacing the catalogue
  // leaves snapshots already handed out as they were.
  const std::shared_ptr<const CatalogueSnapshot> first = catalogue_.current();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    c.apply(dir_);
    testing::LogCapture log;
    EXPECT_EQ(reload.reloadOnce(), c.want);
    std::string want = c.log;
    for (std::size_t at; (at = want.find("ROOT")) != std::string::npos;)
      want.replace(at, 4, root());
    // Each captured line carries the log's date-and-time prefix.
    std::string got = log.text();
    std::string bare;
    for (std::size_t at = 0; at < got.size();) {
      std::size_t end = got.find('\n', at);
      // The prefix takes 20 characters: 10 for the date, a blank, 8 for the time, a blank. The + 1
      // keeps the newline, so this relies on every captured line ending in one.
      bare += got.substr(at + 20, end - at - 20 + 1);
      at = end + 1;
    }
    EXPECT_EQ(bare, want);
    EXPECT_EQ(current().pictureCount(), c.pictures);
  }
  // A captcha that took the first reading still draws from it.
  EXPECT_EQ(first->dataset.entries.at("leopard"), std::vector<std::string>{"a.jpg"});
  EXPECT_EQ(current().entries.at("leopard"), std::vector<std::string>{"n1.jpg"});
  EXPECT_EQ(current().drawable, (std::vector<std::string>{"dog", "leopard"}));
}

TEST_F(Reload, AReadingMakesThePoolsOfEachQuestionAndTellsThoseItCanAsk) {
  dir_.write("imgs/dog/c.jpg", "x");
  // "plant" has no folder, while cat, dog and leopard hold one picture each.
  CatalogueReload reload(catalogue_, root(), std::chrono::hours(1), true, 6, {},
                         {"cat", "plant", "leopard"});
  testing::LogCapture log;
  ASSERT_EQ(reload.reloadOnce(), ReloadOutcome::kReplaced);
  const std::shared_ptr<const CatalogueSnapshot> now = catalogue_.current();
  // The question without pictures keeps its place, so the index into questions matches the
  // configured order.
  ASSERT_EQ(now->questions.size(), 3u);
  const char* const order[] = {"cat", "plant", "leopard"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(order[i]);
    const QuestionPools& q = now->questions[i];
    EXPECT_EQ(q.question, order[i]);
    const BalancedPools want = balancedPools(now->dataset, order[i]);
    EXPECT_EQ(q.balanced.question, want.question);
    EXPECT_EQ(q.balanced.others, want.others);
  }
  const std::string text = log.text();
  // With cat asked, leopard and dog make two others, and one of them is used to match the single
  // cat.
  EXPECT_NE(text.find("balanced draws: 1 of 1 pictures of \"cat\" and 1 of 2 others"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("balanced draws: 1 of 1 pictures of \"leopard\" and 1 of 2 others"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("\"plant\""), std::string::npos) << "a question never asked: " << text;
}

TEST_F(Reload, ConcurrentReadersSeeTheThreadsReadingWhenAskedAndAtEveryInterval) {
  struct Case {
    const char* name;
    std::chrono::seconds interval;
    bool ask;
  };
  // The first row waits on an hour's interval, so only the request can explain a quick reading;
  // the second makes no request and relies on the one-second interval.
  const Case cases[] = {{"asked", std::chrono::hours(1), true},
                        {"interval", std::chrono::seconds(1), false}};
  int added = 0;
  testing::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CatalogueReload reload(catalogue_, root(), c.interval, false, 6);
    reload.start();
    const std::size_t before = current().pictureCount();
    // The counter gives each row a new file name; a repeated name would overwrite a picture and
    // leave the count as it was.
    dir_.write("imgs/cat/new-" + std::to_string(++added) + ".jpg", "x");
    if (c.ask) reload.requestNow();
    bool seen = false;
    // Polls for up to 500 x 10 ms, about 5 seconds, which leaves room for several one-second
    // intervals and ends at the first sight of the new picture.
    for (int i = 0; i < 500 && !seen; ++i) {
      seen = current().pictureCount() == before + 1;
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(seen);
    reload.stop();
  }
}

}  // namespace
}  // namespace tessaly
