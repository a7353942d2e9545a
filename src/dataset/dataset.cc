// Reading the image folder into the dataset.
#include "dataset/dataset.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

namespace tessaly {

namespace {

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// An entry of a folder and its type as the listing gives it (DT_REG,
// DT_LNK, ..., DT_UNKNOWN where the file system does not tell).
struct Entry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// The entries of folder `path` sorted by name, or the errno value of the
// failure (with no entries).
int listEntries(const std::string& path, std::vector<Entry>& entries) {
  entries.clear();
  UniqueDir dir(::opendir(path.c_str()));
  if (!dir) return errno;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      // A listing that broke off part-way is not used at all.
      if (errno != 0) {
        const int err = errno;
        entries.clear();
        return err;
      }
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    entries.push_back(Entry{e->d_name, e->d_type});
  }
  // std::string compares by unsigned bytes (char_traits<char>::compare uses memcmp).
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return 0;
}

// The sorted names of folder `path`, or the errno value of the failure
// (with no names).
int listNames(const std::string& path, std::vector<std::string>& names) {
  std::vector<Entry> entries;
  const int err = listEntries(path, entries);
  names.clear();
  names.reserve(entries.size());
  for (Entry& e : entries) names.push_back(std::move(e.name));
  return err;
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

namespace {

// The root's own path with every link resolved, to tell whether an entry
// resolves inside it; empty when it cannot be resolved.
std::string resolvedRoot(const std::string& root) {
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(root, ec);
  return ec ? std::string() : real.string() + "/";
}

// Why the entry at `path` is not a picture file inside the folder whose
// resolved path is `rootReal`; empty when it is one.
std::string pictureFileFault(const std::string& path, const std::string& rootReal) {
  std::error_code ec;
  // Every link on the way counts, the category's own included: a picture
  // is served by the path through them.
  const std::filesystem::path real = std::filesystem::canonical(path, ec);
  if (ec) return "a link to nothing, or out of reach";
  if (rootReal.empty() || !real.string().starts_with(rootReal)) {
    return "a link out of the image folder";
  }
  if (!std::filesystem::is_regular_file(real, ec)) return "not a regular file";
  return "";
}

// Keeps the pictures of `entries`, the entries of `category`, and notes
// the others in `d.skipped`.
std::vector<std::string> picturesOf(const std::string& root, const std::string& rootReal,
                                    const std::string& category, std::vector<Entry> entries,
                                    Dataset& d) {
  // A regular file, no link, directly in a category folder that resolves
  // inside the root lies inside it too: its path needs no resolving, which
  // for a folder of many pictures is most of the reading's time. Links and
  // entries of unknown type are resolved one by one.
  const std::string folder = root + "/" + category;
  const std::string folderReal = resolvedRoot(folder);
  const bool folderInside =
      !rootReal.empty() && !folderReal.empty() && folderReal.starts_with(rootReal);
  std::vector<std::string> pictures;
  pictures.reserve(entries.size());
  for (Entry& entry : entries) {
    std::string fault = pictureNameFault(entry.name);
    if (fault.empty() && !(folderInside && entry.type == DT_REG)) {
      fault = pictureFileFault(folder + "/" + entry.name, rootReal);
    }
    if (fault.empty()) {
      pictures.push_back(std::move(entry.name));
    } else {
      d.skipped.push_back(SkippedEntry{category + "/" + entry.name, std::move(fault)});
    }
  }
  return pictures;
}

}  // namespace

std::string pictureNameFault(std::string_view name) {
  if (name.starts_with(".")) return "a dot-file";
  for (std::string_view extension : {".jpg", ".jpeg", ".png"}) {
    if (name.size() > extension.size() && name.ends_with(extension)) return "";
  }
  return "not a .jpg, .jpeg or .png file";
}

Dataset readDataset(const std::string& root) {
  Dataset d;
  const std::string rootReal = resolvedRoot(root);
  for (const std::string& category : listFolder(root)) {
    d.categories.push_back(category);
    std::vector<Entry> listed;
    (void)listEntries(root + "/" + category, listed);
    std::vector<std::string> entries = picturesOf(root, rootReal, category, std::move(listed), d);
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
  const std::string rootReal = resolvedRoot(root);
  for (const std::string& category : categories) {
    d.categories.push_back(category);
    std::vector<Entry> listed;
    const std::string path = root + "/" + category;
    // A plain file among the categories holds no pictures; any other
    // failure would drop a category's pictures for no reason of the operator's.
    if (const int err = listEntries(path, listed); err != 0) {
      if (err == ENOTDIR) continue;
      return listingError(path, err);
    }
    std::vector<std::string> entries = picturesOf(root, rootReal, category, std::move(listed), d);
    if (entries.empty()) continue;
    d.drawable.push_back(category);
    d.entries.emplace(category, std::move(entries));
  }
  out = std::move(d);
  return Error();
}

std::string skippedEntriesLine(std::size_t count) {
  return "image folder: " + std::to_string(count) + (count == 1 ? " entry" : " entries") +
         " skipped that " + (count == 1 ? "is no picture" : "are no pictures") +
         " (tessaly-check lists them)";
}

bool Dataset::operator==(const Dataset& other) const {
  return categories == other.categories && entries == other.entries && drawable == other.drawable;
}

std::size_t Dataset::pictureCount() const {
  std::size_t n = 0;
  for (const auto& [category, names] : entries) n += names.size();
  return n;
}

}  // namespace tessaly
