// Whole-file reading with error texts that name the operation, the path and the cause.
#ifndef TESSALY_BASE_FILE_IO_H_
#define TESSALY_BASE_FILE_IO_H_

#include <string>

#include "base/error.h"

namespace tessaly {

// Reads the whole file at `path` into `out`. On failure returns
// "open PATH: CAUSE" or "read PATH: CAUSE" ("is a directory" for a folder)
// and leaves in `out` whatever was read before the failure.
Error readWholeFile(const std::string& path, std::string& out);

}  // namespace tessaly

#endif  // TESSALY_BASE_FILE_IO_H_
