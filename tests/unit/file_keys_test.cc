// Content keys remembered by file identity: found only for the same version of a settled file.
#include "captcha/file_keys.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tessaly {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::system_clock;

// Both times are 1000 seconds past the epoch, and kLater is worked out from changedNs, so moving
// changedNs here moves the tests' clock too. No such file has to exist, because remember and find
// are handed the identity and the time.
const FileIdentity kBase{.device = 1,
                         .inode = 2,
                         .size = 3,
                         .modifiedNs = 1'000'000'000'000,
                         .changedNs = 1'000'000'000'000};
// Well after kBase last changed.
const Clock::time_point kLater = Clock::time_point(std::chrono::nanoseconds(kBase.changedNs)) +
                                 FileKeys::kSettleTime + seconds(1);
const ContentKey kKey{7, 8};

// One key is remembered once, then looked up with identities that each differ from kBase in at
// most one field, so a miss can be pinned to that field. The unchanged row runs first and shows
// that the key is there to be found.
TEST(FileKeys, AKeyIsFoundOnlyWhileTheFileKeepsTheIdentityItWasHashedWith) {
  struct Case {
    const char* name;
    std::function<void(FileIdentity&)> change;
    bool found;
  };
  const Case cases[] = {
      {"the same file, unchanged", [](FileIdentity&) {}, true},
      {"written in place (a new change time)", [](FileIdentity& id) { id.changedNs += 1; }, false},
      {"its modification time set back", [](FileIdentity& id) { id.modifiedNs -= 1; }, false},
      {"grown", [](FileIdentity& id) { id.size += 1; }, false},
      {"replaced by another file", [](FileIdentity& id) { id.inode += 1; }, false},
      {"on another file system", [](FileIdentity& id) { id.device += 1; }, false},
  };
  FileKeys keys;
  keys.remember("a/b.png", kBase, kKey, kLater);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row keeps one row's change from carrying over into the next.
    FileIdentity now = kBase;
    c.change(now);
    std::optional<ContentKey> got = keys.find("a/b.png", now);
    EXPECT_EQ(got.has_value(), c.found);
    if (got) {
      EXPECT_EQ(*got, kKey);
    }
  }
  EXPECT_FALSE(keys.find("a/other.png", kBase)) << "a path never remembered";
}

TEST(FileKeys, AFileThatChangedJustNowIsNotRememberedUntilItHasSettled) {
  FileKeys keys;
  const Clock::time_point changed(std::chrono::nanoseconds(kBase.changedNs));
  // This needs kSettleTime to be longer than one second. The second call, exactly kSettleTime
  // after the change, must succeed, so the limit itself counts as settled.
  keys.remember("f", kBase, kKey, changed + seconds(1));
  EXPECT_FALSE(keys.find("f", kBase)) << "a second write in the same clock tick would go unseen";
  keys.remember("f", kBase, kKey, changed + FileKeys::kSettleTime);
  EXPECT_TRUE(keys.find("f", kBase));
}

// With a bound of 2, a and b fill the map and the second b only replaces an entry. c would be the
// third path, so the map is emptied first and holds c alone afterwards.
TEST(FileKeys, MorePathsThanTheBoundStartTheMapAfresh) {
  FileKeys keys(2);
  keys.remember("a", kBase, kKey, kLater);
  keys.remember("b", kBase, kKey, kLater);
  keys.remember("b", kBase, ContentKey{9, 9}, kLater);  // a path already there takes no room
  EXPECT_TRUE(keys.find("a", kBase));
  keys.remember("c", kBase, kKey, kLater);
  EXPECT_FALSE(keys.find("a", kBase));
  EXPECT_FALSE(keys.find("b", kBase));
  EXPECT_TRUE(keys.find("c", kBase));
}

TEST(FileIdentityOf, RegularFilesHaveOneAndEverythingElseNone) {
  testing::TempDir dir;
  dir.write("file", "abc");
  dir.mkdir("folder");
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(dir.file("file").c_str(), dir.file("link").c_str()), 0);
  std::optional<FileIdentity> file = regularFileIdentity(dir.file("file"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size, 3u);
  // A link has an inode of its own, so the two are equal only if the link is followed.
  EXPECT_EQ(regularFileIdentity(dir.file("link")), file) << "a link names its target's content";
  for (const char* other : {"folder", "fifo", "missing"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(regularFileIdentity(dir.file(other)));
  }
  // The new content has another length, so the identities differ even if both writes get the same
  // timestamps.
  dir.write("file", "abcd");
  std::optional<FileIdentity> rewritten = regularFileIdentity(dir.file("file"));
  ASSERT_TRUE(rewritten);
  EXPECT_NE(rewritten, file);
}

}  // namespace
}  // namespace tessaly
