// Reading picture files: only regular files within a size bound, and never waiting on anything
// else.
#include "base/file_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tessaly {
namespace {

TEST(ReadRegularFile, BothReadersReadRegularFilesWithinTheBoundAndRefuseEverythingElse) {
  struct Case {
    const char* name;
    std::function<void(const testing::TempDir&, const std::string&)> make;  // makes the path
    std::size_t maxBytes;
    const char* wantContent;  // nullptr: an error is wanted
    const char* wantError;    // what the error ends with
  };
  const auto file = [](std::string content) {
    return [content](const testing::TempDir& dir, const std::string&) { dir.write("f", content); };
  };
  static const std::string severalPieces(700000, 'p');  // the piecewise reader's buffer is 64 KiB
  const Case cases[] = {
      {"a small file", file("abc"), 16, "abc", nullptr},
      {"a file of several pieces", file(severalPieces), std::size_t{1} << 20, severalPieces.c_str(),
       nullptr},
      {"an empty file", file(""), 16, "", nullptr},
      {"exactly at the bound", file("0123456789abcdef"), 16, "0123456789abcdef", nullptr},
      {"one byte past the bound", file("0123456789abcdefg"), 16, nullptr, ": larger than 16 bytes"},
      // Refused from its size alone: nothing of it is read.
      {"a large sparse file",
       [](const testing::TempDir& dir, const std::string& path) {
         dir.write("f", "");
         ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 30), 0);
       },
       std::size_t{64} << 20, nullptr, ": larger than 67108864 bytes"},
      // No writer: a blocking open would wait for ever.
      {"a named pipe",
       [](const testing::TempDir&, const std::string& path) {
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       },
       16, nullptr, ": not a regular file"},
      {"a folder", [](const testing::TempDir& dir, const std::string&) { dir.mkdir("f"); }, 16,
       nullptr, ": not a regular file"},
      {"nothing there", [](const testing::TempDir&, const std::string&) {}, 16, nullptr,
       ": no such file or directory"},
  };
  auto check = [](const Case& c) {
    testing::TempDir dir;
    const std::string path = dir.file("f");
    c.make(dir, path);
    std::string out = "left over";
    const Error err = readRegularFile(path, c.maxBytes, out);
    // The piecewise reader checks the same and fails the same way.
    std::string pieces;
    const Error piecesErr = readRegularFileInPieces(
        path, c.maxBytes, [&pieces](std::string_view piece) { pieces.append(piece); });
    EXPECT_EQ(piecesErr.text(), err.text());
    if (c.wantContent) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_TRUE(out == c.wantContent) << out.size() << " bytes";
      EXPECT_TRUE(pieces == c.wantContent) << pieces.size() << " bytes";
      return;
    }
    EXPECT_TRUE(err);
    const std::string& text = err.text();
    EXPECT_NE(text.find(path), std::string::npos) << text;
    EXPECT_TRUE(text.size() >= std::string(c.wantError).size() &&
                text.compare(text.size() - std::string(c.wantError).size(), std::string::npos,
                             c.wantError) == 0)
        << text;
    EXPECT_EQ(out, "");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

}  // namespace
}  // namespace tessaly
