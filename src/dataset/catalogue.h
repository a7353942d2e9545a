// The dataset catalogue: categories and their picture names, read once from the image folder.
#ifndef TESSALY_DATASET_CATALOGUE_H_
#define TESSALY_DATASET_CATALOGUE_H_

#include <map>
#include <string>
#include <vector>

namespace tessaly {

// Every entry of the image folder, in byte order of the names.
extern std::vector<std::string> categDataset;
// Category name -> the entries of its folder in byte order; only categories
// with at least one entry have a key.
extern std::map<std::string, std::vector<std::string>> dataset;

// The categories that hold at least one entry, in byte order; what the
// generator draws from.
const std::vector<std::string>& categoriesWithEntries();

// Fills categDataset and dataset from the folder `root`. Never reports or
// fails: a folder that cannot be listed contributes nothing.
void readDataset(const std::string& root);

// The names in folder `path` other than "." and "..", sorted by bytes; an
// empty list when the folder cannot be listed completely.
std::vector<std::string> listFolder(const std::string& path);

}  // namespace tessaly

#endif  // TESSALY_DATASET_CATALOGUE_H_
