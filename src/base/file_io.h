// File reading with error texts that name the operation, the path and the cause.
#ifndef TESSALY_BASE_FILE_IO_H_
#define TESSALY_BASE_FILE_IO_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessaly {

// Reads the whole file at `path` into `out`. On failure returns
// "open PATH: CAUSE" or "read PATH: CAUSE" ("is a directory" for a folder)
// and leaves in `out` whatever was read before the failure.
Error readWholeFile(const std::string& path, std::string& out);

// Reads the regular file at `path` into `out`, refusing anything else
// without waiting on it: the file is opened non-blocking (a named pipe with
// no writer, a device), checked to be a regular file, and read whole only
// when it holds at most `maxBytes`. Errors: "open PATH: CAUSE",
// "PATH: not a regular file", "PATH: larger than N bytes", "read PATH: CAUSE";
// `out` is then left empty.
Error readRegularFile(const std::string& path, std::size_t maxBytes, std::string& out);

// Reads the regular file at `path` with the same checks and errors as
// readRegularFile, handing its bytes to `piece` in order, a piece at a time,
// instead of keeping them: one buffer of 64 KiB whatever the file's
// size. After an error `piece` may have seen part of the file.
Error readRegularFileInPieces(const std::string& path, std::size_t maxBytes,
                              const std::function<void(std::string_view)>& piece);

// What tells one version of a file's content from another without reading
// it: a write changes the change time, a replacement the inode.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modifiedNs = 0;  // since the epoch
  std::int64_t changedNs = 0;   // since the epoch
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the regular file at `path` (symbolic links followed), or
// nothing when it cannot be examined or is no regular file.
std::optional<FileIdentity> regularFileIdentity(const std::string& path);

}  // namespace tessaly

#endif  // TESSALY_BASE_FILE_IO_H_
