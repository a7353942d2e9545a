// The dataset: categories and their picture names, read once from the image folder.
#ifndef TESSALY_DATASET_DATASET_H_
#define TESSALY_DATASET_DATASET_H_

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace tessaly {

// What an image folder holds.
struct Dataset {
  // Every entry of the image folder, in byte order of the names.
  std::vector<std::string> categories;
  // Category name -> the entries of its folder in byte order; only
  // categories with at least one entry have a key.
  std::map<std::string, std::vector<std::string>> entries;
  // The keys of `entries` in byte order: the categories a captcha draws from.
  std::vector<std::string> drawable;

  bool operator==(const Dataset&) const = default;
  // How many pictures all categories hold together.
  std::size_t pictureCount() const;
};

// Reads the folder `root`, as start-up does once for the service. Never
// reports or fails: a folder that cannot be listed contributes nothing.
Dataset readDataset(const std::string& root);

// Reads the folder `root` like readDataset, but fails, saying what could
// not be listed and why, when the folder or a category folder in it cannot
// be listed completely; an entry of `root` that is not a folder is a
// category without entries, as always.
Error readImageFolder(const std::string& root, Dataset& out);

// The names in folder `path` other than "." and "..", sorted by bytes; an
// empty list when the folder cannot be listed completely.
std::vector<std::string> listFolder(const std::string& path);
// The same, failing with the path and the system's reason.
Error listFolder(const std::string& path, std::vector<std::string>& names);

}  // namespace tessaly

#endif  // TESSALY_DATASET_DATASET_H_
