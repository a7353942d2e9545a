// A temporary folder for one test, removed with everything in it afterwards.
#ifndef TESSALY_TESTS_SUPPORT_TEMP_DIR_H_
#define TESSALY_TESTS_SUPPORT_TEMP_DIR_H_

#include <string>
#include <string_view>

namespace tessaly::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string file(std::string_view rel) const;
  // Writes `content` to rel, creating parent folders.
  void write(std::string_view rel, std::string_view content) const;
  // Creates the folder rel and its parents.
  void mkdir(std::string_view rel) const;

 private:
  std::string path_;
};

std::string readFile(const std::string& path);

}  // namespace tessaly::testing

#endif  // TESSALY_TESTS_SUPPORT_TEMP_DIR_H_
