// Catalogues made up in memory, as the image folder's reading would give them.
#ifndef TESSALY_TESTS_SUPPORT_MADE_CATALOGUE_H_
#define TESSALY_TESTS_SUPPORT_MADE_CATALOGUE_H_

#include <map>
#include <string>

#include "dataset/dataset.h"

namespace tessaly::testing {

// A catalogue of `sizes` pictures per category, named c-N.jpg; a category
// of 0 pictures is listed but not drawable, as an empty folder is.
inline Dataset catalogueOf(const std::map<std::string, int>& sizes) {
  Dataset d;
  for (const auto& [category, n] : sizes) {
    d.categories.push_back(category);
    if (n == 0) continue;
    d.drawable.push_back(category);
    for (int i = 0; i < n; ++i) {
      d.entries[category].push_back(category + "-" + std::to_string(i) + ".jpg");
    }
  }
  return d;
}

}  // namespace tessaly::testing

#endif  // TESSALY_TESTS_SUPPORT_MADE_CATALOGUE_H_
