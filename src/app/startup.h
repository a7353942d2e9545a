// The start-up sequence of the service.
#ifndef TESSALY_APP_STARTUP_H_
#define TESSALY_APP_STARTUP_H_

namespace tessaly {

// Sets up the log, reads the configuration, connects to the database,
// reads the catalogue and serves HTTP. Returns only through exit: status 2
// when the log file cannot be opened or no database answers, status 1 when
// the listener cannot be opened or fails or a setting is invalid, status 0
// after SIGTERM or SIGINT once requests under way have finished (at most
// 10 s; a second signal stops at once), with the log line "server stopped".
[[noreturn]] void runService();

}  // namespace tessaly

#endif  // TESSALY_APP_STARTUP_H_
