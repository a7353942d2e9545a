// Temporary folders for tests.
#include "support/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tessaly::testing {

// Creates a uniquely named folder with mkdtemp, which fills in the X's in place, and deletes the
// whole tree when the object goes. The writing methods resolve their relative names through
// file(), so they work below `path_`.
TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tessaly-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Errors are collected here and dropped, since a destructor must not throw.
  std::error_code ec;
  // Folders a test made unreadable must still be removable.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // chmod follows links, so links are left out to spare targets outside the tree. The mode
    // changes before the iterator steps into the folder.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view rel) const { return path_ + "/" + std::string(rel); }

void TempDir::write(std::string_view rel, std::string_view content) const {
  std::filesystem::path p = file(rel);
  std::filesystem::create_directories(p.parent_path());
  // Opening truncates, so writing to an existing name replaces its content.
  std::ofstream out(p, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void TempDir::mkdir(std::string_view rel) const { std::filesystem::create_directories(file(rel)); }

std::string readFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tessaly::testing
