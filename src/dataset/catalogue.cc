// Reading the image folder into the catalogue.
#include "dataset/catalogue.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace tessaly {

std::vector<std::string> categDataset;
std::map<std::string, std::vector<std::string>> dataset;

namespace {

std::vector<std::string> drawable;

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

}  // namespace

std::vector<std::string> listFolder(const std::string& path) {
  UniqueDir dir(::opendir(path.c_str()));
  if (!dir) return {};
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      // A listing that broke off part-way is not used at all.
      if (errno != 0) return {};
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  // std::string compares by unsigned bytes (char_traits<char>::compare uses memcmp).
  std::sort(names.begin(), names.end());
  return names;
}

const std::vector<std::string>& categoriesWithEntries() { return drawable; }

void readDataset(const std::string& root) {
  dataset.clear();
  categDataset.clear();
  drawable.clear();
  for (const std::string& category : listFolder(root)) {
    categDataset.push_back(category);
    std::vector<std::string> entries = listFolder(root + "/" + category);
    if (entries.empty()) continue;
    drawable.push_back(category);
    dataset.emplace(category, std::move(entries));
  }
}

}  // namespace tessaly
