// The dataset catalogue read from small fixture folders.
#include "dataset/dataset.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tessaly {
namespace {

using Names = std::vector<std::string>;
using Map = std::map<std::string, Names>;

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
  ASSERT_EQ(::symlink("cats", dir.file("imgs/link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", dir.file("imgs/dangling").c_str()), 0);

  const Dataset d = readDataset(root);
  EXPECT_EQ(d.categories, (Names{".git", "Zebra", "ant", "cats", "dangling", "empty", "link",
                                 "readme.txt", "with space"}));
  EXPECT_EQ(d.entries, (Map{{".git", {"HEAD"}},
                            {"Zebra", {"z.jpg"}},
                            {"ant", {"a.jpg"}},
                            {"cats", {".hidden", "b10.png", "b2.png", "sub"}},
                            {"link", {".hidden", "b10.png", "b2.png", "sub"}},
                            {"with space", {"é.png"}}}));
  EXPECT_EQ(d.drawable, (Names{".git", "Zebra", "ant", "cats", "link", "with space"}));
}

TEST(Dataset, AFolderThatCannotBeListedGivesNothing) {
  testing::TempDir dir;
  dir.write("plain-file", "x");
  for (const std::string& root : {dir.file("missing"), std::string(""), dir.file("plain-file")}) {
    SCOPED_TRACE(root);
    const Dataset d = readDataset(root);
    EXPECT_TRUE(d.categories.empty());
    EXPECT_TRUE(d.entries.empty());
    EXPECT_TRUE(d.drawable.empty());
  }
}

TEST(Dataset, AnUnreadableCategoryIsListedWithoutEntries) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  testing::TempDir dir;
  dir.write("imgs/locked/a.png", "x");
  dir.write("imgs/open/b.png", "x");
  ASSERT_EQ(::chmod(dir.file("imgs/locked").c_str(), 0), 0);
  const Dataset d = readDataset(dir.file("imgs"));
  EXPECT_EQ(d.categories, (Names{"locked", "open"}));
  EXPECT_EQ(d.entries, (Map{{"open", {"b.png"}}}));
}

}  // namespace
}  // namespace tessaly
