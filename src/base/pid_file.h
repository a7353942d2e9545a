// The process's PID file, for tools that signal it without a service manager.
#ifndef TESSALY_BASE_PID_FILE_H_
#define TESSALY_BASE_PID_FILE_H_

#include <string>

#include "base/error.h"

namespace tessaly {

// Writes this process's PID and a line feed to `path`, replacing whatever
// was there in one step (a file beside it, renamed over it), so that a
// reader finds either the old content or the whole new one, mode 0644.
// Errors: "pidFile: write PATH: CAUSE" (the temporary file is removed).
Error writePidFile(const std::string& path);

// Removes `path` when it still holds this process's PID: a later instance
// that took the path over keeps its file.
void removePidFile(const std::string& path);

}  // namespace tessaly

#endif  // TESSALY_BASE_PID_FILE_H_
