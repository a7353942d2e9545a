// The image-folder generator's command line: usage, refusals and a normal run.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tessaly {
namespace {

using testing::TempDir;

// Runs the image-folder generator as a child process through the shell and checks its exit status,
// what it prints and what it leaves on disk. The help and refusal tests share one helper, which
// starts the program in a new folder and copies its results into an Outcome before that folder
// goes out of scope. The demo test needs the written pictures themselves, so it keeps its own
// folder and runs the command directly.
struct Outcome {
  int status = -1;
  std::string out, err;
  std::set<std::string> entries;  // what the working folder holds afterwards
};

// Runs the generator in an empty folder with `args` (shell words).
Outcome runImagegen(const std::string& args) {
  TempDir dir;
  const std::string command =
      "cd '" + dir.path() + "' && '" TESSALY_IMAGEGEN "' " + args + " >.out 2>.err";
  const int wait = std::system(command.c_str());
  Outcome r;
  // std::system returns a wait status, not the exit code, so it has to be decoded. A shell that
  // did not exit normally gives -1, which matches no expected status.
  r.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
  r.out = testing::readFile(dir.file(".out"));
  r.err = testing::readFile(dir.file(".err"));
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    // The shell's redirections create these two files in the same folder, so counting them would
    // make entries non-empty after a run that wrote nothing.
    if (name != ".out" && name != ".err") r.entries.insert(name);
  }
  return r;
}

TEST(Imagegen, HelpPrintsTheUsageAndWritesNothing) {
  // Help wins over a folder and over another option, even when it comes last.
  for (const char* args : {"--help", "-h", "pics --help", "-h --bench"}) {
    SCOPED_TRACE(args);
    const Outcome r = runImagegen(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("usage: tessaly-imagegen OUT_DIR [--demo | --bench]\n")) << r.out;
    EXPECT_NE(r.out.find("--bench"), std::string::npos);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.entries.empty());
  }
}

TEST(Imagegen, AnUnknownOptionOrAMissingFolderExitsTwoWithTheUsageOnStandardError) {
  for (const char* args : {"", "--frobnicate", "-x pics", "pics --fast", "pics --demo extra"}) {
    SCOPED_TRACE(args);
    const Outcome r = runImagegen(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("usage: tessaly-imagegen")) << r.err;
    EXPECT_TRUE(r.entries.empty());
  }
}

TEST(Imagegen, ADemoRunWritesOneFolderPerCategory) {
  TempDir dir;
  const std::string command = "'" TESSALY_IMAGEGEN "' '" + dir.file("pics") + "' --demo";
  // Stops here on failure, because iterating a folder that was not created would throw.
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::set<std::string> categories;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("pics"))) {
    categories.insert(e.path().filename().string());
    // A default-constructed directory_iterator is the end, so the distance is the number of
    // entries in the category.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(e.path()),
                            std::filesystem::directory_iterator()),
              4);
  }
  EXPECT_EQ(categories, (std::set<std::string>{"car", "cat", "dog", "leopard"}));
}

}  // namespace
}  // namespace tessaly
