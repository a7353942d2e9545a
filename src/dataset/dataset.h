// The dataset: categories and their picture names, read once from the image folder.
#ifndef TESSALY_DATASET_DATASET_H_
#define TESSALY_DATASET_DATASET_H_

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessaly {

// An entry of a category folder that is no picture the service could
// serve, and why.
struct SkippedEntry {
  std::string path;    // "category/name"
  std::string reason;  // "a dot-file", "not a .jpg, .jpeg or .png file", ...
  bool operator==(const SkippedEntry&) const = default;
};

// What an image folder holds.
struct Dataset {
  // Every entry of the image folder, in byte order of the names.
  std::vector<std::string> categories;
  // Category name -> the pictures of its folder in byte order; only
  // categories with at least one picture have a key.
  std::map<std::string, std::vector<std::string>> entries;
  // The keys of `entries` in byte order: the categories a captcha draws from.
  std::vector<std::string> drawable;
  // The entries of category folders that are not pictures, in the order
  // of their categories and names.
  std::vector<SkippedEntry> skipped;

  // Whether two readings draw from the same pictures (what was skipped
  // aside).
  bool operator==(const Dataset& other) const;
  // How many pictures all categories hold together.
  std::size_t pictureCount() const;
};

// Whether the entry `name` of a category folder names a picture the
// service serves: not starting with "." and ending in ".jpg", ".jpeg" or
// ".png" (lower case). Empty when it does, else why not.
std::string pictureNameFault(std::string_view name);

// Reads the folder `root`, as start-up does once for the service. Never
// reports or fails: a folder that cannot be listed contributes nothing.
// Every entry of `root` is a category; of a category folder's entries only
// pictures count: a name pictureNameFault passes, naming a regular file or
// a link that resolves to one inside `root`. The other entries
// (sub-folders, pipes, links out of the folder or to nothing, editors'
// temporary files) go to `skipped`.
Dataset readDataset(const std::string& root);

// Reads the folder `root` like readDataset, but fails, saying what could
// not be listed and why, when the folder or a category folder in it cannot
// be listed completely; an entry of `root` that is not a folder is a
// category without entries, as always.
Error readImageFolder(const std::string& root, Dataset& out);

// The start-up line for `count` skipped entries: "image folder: 3 entries
// skipped that are no pictures (tessaly-check lists them)".
std::string skippedEntriesLine(std::size_t count);

// The names in folder `path` other than "." and "..", sorted by bytes; an
// empty list when the folder cannot be listed completely.
std::vector<std::string> listFolder(const std::string& path);
// The same, failing with the path and the system's reason.
Error listFolder(const std::string& path, std::vector<std::string>& names);

}  // namespace tessaly

#endif  // TESSALY_DATASET_DATASET_H_
