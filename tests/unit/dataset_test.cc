// The dataset catalogue read from small fixture folders.
#include "dataset/dataset.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tessaly {
namespace {

using Names = std::vector<std::string>;
using Map = std::map<std::string, Names>;

// Shows the difference between the three results: an entry without pictures, such as empty or
// readme.txt, is still a category, but it gets no key in the entries map and cannot be drawn.
TEST(Dataset, FoldersFilesAndOddNames) {
  testing::TempDir dir;
  const std::string root = dir.file("imgs");
  dir.write("imgs/cats/b2.png", "x");
  dir.write("imgs/cats/b10.png", "x");
  dir.write("imgs/cats/.hidden", "x");
  dir.mkdir("imgs/cats/sub");
  dir.write("imgs/readme.txt", "x");
  dir.mkdir("imgs/empty");
  dir.write("imgs/Zebra/z.jpg", "x");
  dir.write("imgs/ant/a.jpg", "x");
  dir.write("imgs/.git/HEAD", "x");
  dir.write("imgs/with space/é.png", "x");
  // A relative target is resolved from the folder holding the link, so this one leads to imgs/cats
  // and yields the same pictures under a second category name.
  ASSERT_EQ(::symlink("cats", dir.file("imgs/link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", dir.file("imgs/dangling").c_str()), 0);

  const Dataset d = readDataset(root);
  // Every entry of the folder is a category; only pictures count in one.
  EXPECT_EQ(d.categories, (Names{".git", "Zebra", "ant", "cats", "dangling", "empty", "link",
                                 "readme.txt", "with space"}));
  // Names are in byte order, not in number order: b10.png comes before b2.png because '1' sorts
  // before '2'. For the same reason Zebra precedes ant.
  EXPECT_EQ(d.entries, (Map{{"Zebra", {"z.jpg"}},
                            {"ant", {"a.jpg"}},
                            {"cats", {"b10.png", "b2.png"}},
                            {"link", {"b10.png", "b2.png"}},
                            {"with space", {"é.png"}}}));
  EXPECT_EQ(d.drawable, (Names{"Zebra", "ant", "cats", "link", "with space"}));
}

// A category folder holding what editors, tools and mistakes leave beside
// pictures: each such entry would be drawn, and every captcha showing it
// would show a picture that cannot be served.
TEST(Dataset, OnlyPicturesTheServiceCanServeCountAndTheRestIsListedAsSkipped) {
  testing::TempDir dir;
  const std::string root = dir.file("imgs");
  // These files have picture names and lie beside imgs, so only their place can be the reason for
  // leaving them out.
  dir.write("outside/secret.jpg", "x");
  dir.write("outside/cat/far.jpg", "x");
  struct Entry {
    const char* name;
    const char* reason;  // nullptr: a picture
  };
  // Some entries break one rule alone, which ties the reason to that rule: .hidden.jpg has a
  // picture suffix, and so have fifo.png and folder.jpg. A.JPG shows that the suffix is compared
  // with its letter case.
  const Entry entries[] = {
      {"a.jpg", nullptr},
      {"b.jpeg", nullptr},
      {"c.png", nullptr},
      {"in-folder-link.jpg", nullptr},
      {".hidden.jpg", "a dot-file"},
      {".#a.jpg", "a dot-file"},
      {"a.jpg~", "not a .jpg, .jpeg or .png file"},
      {"A.JPG", "not a .jpg, .jpeg or .png file"},
      {"anim.gif", "not a .jpg, .jpeg or .png file"},
      {"notes", "not a .jpg, .jpeg or .png file"},
      {"a.jpg.swp", "not a .jpg, .jpeg or .png file"},
      {"dangling.jpg", "a link to nothing, or out of reach"},
      {"escape.jpg", "a link out of the image folder"},
      {"fifo.png", "not a regular file"},
      {"folder.jpg", "not a regular file"},
  };
  dir.write("imgs/cat/a.jpg", "x");
  dir.write("imgs/cat/b.jpeg", "x");
  dir.write("imgs/cat/c.png", "x");
  dir.write("imgs/dog/d.jpg", "x");
  ASSERT_EQ(::symlink("../dog/d.jpg", dir.file("imgs/cat/in-folder-link.jpg").c_str()), 0);
  dir.write("imgs/cat/.hidden.jpg", "x");
  dir.write("imgs/cat/.#a.jpg", "x");
  dir.write("imgs/cat/a.jpg~", "x");
  dir.write("imgs/cat/A.JPG", "x");
  dir.write("imgs/cat/anim.gif", "x");
  dir.write("imgs/cat/notes", "x");
  dir.write("imgs/cat/a.jpg.swp", "x");
  ASSERT_EQ(::symlink("gone.jpg", dir.file("imgs/cat/dangling.jpg").c_str()), 0);
  ASSERT_EQ(
      ::symlink(dir.file("outside/secret.jpg").c_str(), dir.file("imgs/cat/escape.jpg").c_str()),
      0);
  // Opening a FIFO for reading normally blocks until a writer appears, so a reading that did so
  // would hang here.
  ASSERT_EQ(::mkfifo(dir.file("imgs/cat/fifo.png").c_str(), 0600), 0);
  dir.mkdir("imgs/cat/folder.jpg");
  // A category that is a link out of the folder brings no pictures either.
  ASSERT_EQ(::symlink(dir.file("outside/cat").c_str(), dir.file("imgs/far").c_str()), 0);

  Dataset d;
  // The returned value tests as false on success.
  ASSERT_FALSE(readImageFolder(root, d));
  EXPECT_EQ(readDataset(root), d) << "both readings take the same pictures";
  EXPECT_EQ(d.categories, (Names{"cat", "dog", "far"}));
  EXPECT_EQ(d.drawable, (Names{"cat", "dog"}));
  Names pictures;
  std::vector<SkippedEntry> skipped;
  for (const Entry& e : entries) {
    if (e.reason == nullptr) {
      pictures.push_back(e.name);
    } else {
      skipped.push_back({std::string("cat/") + e.name, e.reason});
    }
  }
  // The table is ordered by rule, while the reading gives names in sorted order.
  std::sort(pictures.begin(), pictures.end());
  std::sort(skipped.begin(), skipped.end(),
            [](const SkippedEntry& a, const SkippedEntry& b) { return a.path < b.path; });
  // Added after the sort, which keeps the list ordered because "far/" comes after every "cat/"
  // path.
  skipped.push_back({"far/far.jpg", "a link out of the image folder"});
  EXPECT_EQ(d.entries.at("cat"), pictures);
  // Must stop the test on a difference, because the loop below indexes both lists.
  ASSERT_EQ(d.skipped.size(), skipped.size());
  for (std::size_t i = 0; i < skipped.size(); ++i) {
    SCOPED_TRACE(skipped[i].path);
    EXPECT_EQ(d.skipped[i], skipped[i]);
    EXPECT_EQ(readDataset(root).skipped[i], skipped[i]);
  }
}

TEST(Dataset, AFolderThatCannotBeListedGivesNothing) {
  testing::TempDir dir;
  dir.write("plain-file", "x");
  // The empty path is written as a std::string because the elements of a braced list in a range
  // loop must share one type.
  for (const std::string& root : {dir.file("missing"), std::string(""), dir.file("plain-file")}) {
    SCOPED_TRACE(root);
    const Dataset d = readDataset(root);
    EXPECT_TRUE(d.categories.empty());
    EXPECT_TRUE(d.entries.empty());
    EXPECT_TRUE(d.drawable.empty());
  }
}

TEST(Dataset, AnUnreadableCategoryIsListedWithoutEntries) {
  // Permission bits do not keep root from listing a folder, so the test would prove nothing there.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  testing::TempDir dir;
  dir.write("imgs/locked/a.png", "x");
  dir.write("imgs/open/b.png", "x");
  // Comes after the pictures are written, since nothing can be created in a folder without
  // permissions. The name is still found, because listing imgs needs no rights on locked itself.
  ASSERT_EQ(::chmod(dir.file("imgs/locked").c_str(), 0), 0);
  const Dataset d = readDataset(dir.file("imgs"));
  EXPECT_EQ(d.categories, (Names{"locked", "open"}));
  EXPECT_EQ(d.entries, (Map{{"open", {"b.png"}}}));
}

}  // namespace
}  // namespace tessaly
