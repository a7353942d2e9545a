// Reading the image folder into the dataset.
#include "dataset/dataset.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace tessaly {

namespace {

Dataset processRecord;

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

}  // namespace

const std::vector<std::string>& categDataset = processRecord.categories;
const std::map<std::string, std::vector<std::string>>& dataset = processRecord.entries;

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

Dataset loadDataset(const std::string& root) {
  Dataset d;
  for (const std::string& category : listFolder(root)) {
    d.categories.push_back(category);
    std::vector<std::string> entries = listFolder(root + "/" + category);
    if (entries.empty()) continue;
    d.drawable.push_back(category);
    d.entries.emplace(category, std::move(entries));
  }
  return d;
}

const Dataset& processDataset() { return processRecord; }

void readDataset(const std::string& root) { processRecord = loadDataset(root); }

}  // namespace tessaly
