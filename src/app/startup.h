// The start-up sequence of the service.
#ifndef TESSALY_APP_STARTUP_H_
#define TESSALY_APP_STARTUP_H_

namespace tessaly {

// Sets up the log, reads the configuration, connects to the database,
// reads the catalogue and serves HTTP. Returns only through exit: status 2
// when the log file cannot be opened or no database answers, status 1 when
// the listener cannot be opened or fails.
[[noreturn]] void runService();

}  // namespace tessaly

#endif  // TESSALY_APP_STARTUP_H_
