// Reading the image folder into the dataset.
#include "dataset/dataset.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace tessaly {

namespace {

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// The sorted names of folder `path`, or the errno value of the failure
// (with no names).
int listNames(const std::string& path, std::vector<std::string>& names) {
  names.clear();
  UniqueDir dir(::opendir(path.c_str()));
  if (!dir) return errno;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      // A listing that broke off part-way is not used at all.
      if (errno != 0) {
        const int err = errno;
        names.clear();
        return err;
      }
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  // std::string compares by unsigned bytes (char_traits<char>::compare uses memcmp).
  std::sort(names.begin(), names.end());
  return 0;
}

Error listingError(const std::string& path, int err) {
  return Error::Of("cannot list " + path + ": " + errnoText(err));
}

}  // namespace

Error listFolder(const std::string& path, std::vector<std::string>& names) {
  const int err = listNames(path, names);
  return err == 0 ? Error() : listingError(path, err);
}

std::vector<std::string> listFolder(const std::string& path) {
  std::vector<std::string> names;
  (void)listNames(path, names);
  return names;
}

Dataset readDataset(const std::string& root) {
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

Error readImageFolder(const std::string& root, Dataset& out) {
  Dataset d;
  std::vector<std::string> categories;
  if (Error err = listFolder(root, categories)) return err;
  for (const std::string& category : categories) {
    d.categories.push_back(category);
    std::vector<std::string> entries;
    const std::string path = root + "/" + category;
    // A plain file among the categories holds no pictures; any other
    // failure would drop a category's pictures for no reason of the operator's.
    if (const int err = listNames(path, entries); err != 0) {
      if (err == ENOTDIR) continue;
      return listingError(path, err);
    }
    if (entries.empty()) continue;
    d.drawable.push_back(category);
    d.entries.emplace(category, std::move(entries));
  }
  out = std::move(d);
  return Error();
}

std::size_t Dataset::pictureCount() const {
  std::size_t n = 0;
  for (const auto& [category, names] : entries) n += names.size();
  return n;
}

}  // namespace tessaly
