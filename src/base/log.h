// The process log: one line logger writing to standard output, then the log file.
#ifndef TESSALY_BASE_LOG_H_
#define TESSALY_BASE_LOG_H_

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessaly {

// Writes one log line: the local date-and-time prefix, `msg`, and a line feed
// unless `msg` already ends in one. The line goes whole to each output in
// order, each on its own: an output that fails or does not take lines
// (waited for 100 ms, then no more) never keeps it from another, and its
// first failure is told to the others as a log line of its own ("log:
// standard output failed: ..."). Safe to call
// from any thread; lines never interleave and every output gets them in the
// same order. While the background writer runs, the line is queued and
// written by it a fraction of a millisecond later, many lines to a write.
void logPrint(std::string_view msg);

// The two ways the process ends, both for start-up's fatal failures only.
// logFatal writes what is queued and then the line like logPrint, then
// exits with status 1. panicExit writes what is queued, then "panic: ",
// `text` and a line feed to standard error only, then exits with status 2.
[[noreturn]] void logFatal(std::string_view msg);
[[noreturn]] void panicExit(std::string_view text);

// Writes `line` and a line feed to standard output only, without the prefix
// and outside the log file, in order with the log lines.
void stdoutLine(std::string_view line);

// Moves the writing of log lines to a thread of their own, so that a busy
// server's threads neither wait for each other's writes nor make a system
// call per line; when more than a mebibyte waits, callers write it
// themselves again. Stopping writes what is queued and goes back to
// writing on the caller's thread; a process that ends otherwise than by
// logFatal or panicExit stops it first. Both are idempotent.
void startBackgroundLogWriter();
void stopBackgroundLogWriter();

// Sets up the process log: creates "logs" (ignoring any failure), opens
// "logs/log-<start time>.log" for appending (close-on-exec) and sends later
// lines to standard output and that file. When the file cannot be opened,
// writes "panic: " and the error to standard error and exits with status 2
// (panicExit).
void savelog();

// Opens the log file's path again when the file found there is no longer
// the one written to (renamed or removed, as logrotate's `create` rule
// does): the lines logged before go to the old file, later ones to the new
// file at the same path, none lost. `reopened` tells whether it did; with
// no log file (before savelog) or the same file still there it does
// nothing. An error when the path cannot be opened: lines go on to the old
// file. Safe to call from any thread.
Error reopenLogFile(bool& reopened);

// Replaces the outputs of the process log (file descriptors, in order).
// Until savelog runs the only output is standard output; afterwards
// reopenLogFile has no file to reopen. For tests.
void setLogOutputs(std::vector<int> fds);

// "2017/06/01 09:15:42 ": the prefix of a line made at local time `t`.
std::string logPrefix(const std::tm& t);

// "2017-06-01 09:15:42.5 +0200 CEST": the start-time text for local time
// `t` (with its zone offset and abbreviation) and `nanos` into the second.
std::string startTimeText(const std::tm& t, long nanos);

}  // namespace tessaly

#endif  // TESSALY_BASE_LOG_H_
