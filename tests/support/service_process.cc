// Starting, watching and stopping the service binary.
#include "support/service_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

// Runs the service binary as a child process and follows it through its output files and exit
// status. The constructor spawns it with the output sent to files in the folder; the wait methods
// poll those files and the process until a condition holds, the process ends or time runs out.
// status_ links the methods: it is set once, when waitpid collects the child, and from then on
// pid_ is neither waited for nor signalled, as the system may give that number to another process.
extern char** environ;

namespace tessaly::testing {

ServiceProcess::ServiceProcess(const std::string& dir, const std::string& pathPrefix,
                               std::size_t descriptorLimit, int stdoutFd)
    : dir_(dir) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in order, so the opens below happen after the change of folder; dir must be
  // absolute for their paths to hold.
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (stdoutFd >= 0) {
    // Output sent to the caller's descriptor does not reach stdout.txt, so waitForOutput cannot
    // see it.
    posix_spawn_file_actions_adddup2(&fa, stdoutFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, (dir + "/stdout.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_addopen(&fa, 2, (dir + "/stderr.txt").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // The prefix goes first so that its programs are found before the system's: prefix /x turns
    // PATH=/usr/bin into PATH=/x:/usr/bin.
    if (kv.rfind("PATH=", 0) == 0 && !pathPrefix.empty())
      kv = "PATH=" + pathPrefix + ":" + kv.substr(5);
    env.push_back(kv);
  }
  std::vector<char*> envp;
  // These pointers lead into env's strings, so env must not change or go away before the spawn.
  for (std::string& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);

  const char* chosen = std::getenv("TESSALY_BINARY");
  // A non-empty environment variable wins over the path built in by the macro.
  std::string binary = chosen != nullptr && *chosen != '\0' ? chosen : TESSALY_BINARY;
  // util-linux's prlimit sets the limit and then runs the binary in its place.
  std::string prlimit = "/usr/bin/prlimit";
  // Soft and hard limit are the same, so the service cannot raise its own: 64 gives
  // "--nofile=64:64".
  std::string limit =
      "--nofile=" + std::to_string(descriptorLimit) + ":" + std::to_string(descriptorLimit);
  std::string separator = "--";
  std::vector<char*> argv;
  if (descriptorLimit > 0) argv = {prlimit.data(), limit.data(), separator.data()};
  argv.push_back(binary.data());
  argv.push_back(nullptr);
  // prlimit replaces itself with the binary, so pid_ is the service's in both cases.
  int rc = ::posix_spawn(&pid_, argv.front(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // A throwing constructor runs no destructor, so no signal goes to an unset pid_.
  if (rc != 0) throw std::runtime_error("cannot start " + binary);
}

ServiceProcess::~ServiceProcess() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

bool ServiceProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  return waitForOutputWhere(
      [&text](const std::string& out) { return out.find(text) != std::string::npos; }, timeout);
}

bool ServiceProcess::waitForOutputMatching(const std::regex& pattern,
                                           std::chrono::milliseconds timeout) {
  return waitForOutputWhere(
      [&pattern](const std::string& out) { return std::regex_search(out, pattern); }, timeout);
}

bool ServiceProcess::waitForLogFile(const std::string& text, std::chrono::milliseconds timeout) {
  return waitForOutputWhere(
      [&text](const std::string& log) { return log.find(text) != std::string::npos; }, timeout,
      [this] { return logFileText(); });
}

bool ServiceProcess::waitForOutputWhere(const std::function<bool(const std::string&)>& done,
                                        std::chrono::milliseconds timeout,
                                        const std::function<std::string()>& read) {
  // Without read, the text polled is the standard output.
  const std::function<std::string()> text = read ? read : [this] { return stdoutText(); };
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done(text())) return true;
    if (!status_) {
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        // Looks once more, as the process may have written the text between the check above and
        // its end.
        return done(text());
      }
    } else {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int ServiceProcess::waitExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_ && std::chrono::steady_clock::now() < deadline) {
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // -1 stands for an end by signal, and the return below gives it for a timeout too; exited()
      // tells the two apart.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_.value_or(-1);
}

bool ServiceProcess::exited() {
  int st;
  if (!status_ && ::waitpid(pid_, &st, WNOHANG) == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  return status_.has_value();
}

void ServiceProcess::sendSignal(int sig) const {
  if (!status_) ::kill(pid_, sig);
}

std::string ServiceProcess::stdoutText() const {
  std::error_code ec;
  // Without the file, as when the output goes to a descriptor, the text is empty.
  if (!std::filesystem::exists(dir_ + "/stdout.txt", ec)) return "";
  return readFile(dir_ + "/stdout.txt");
}
std::string ServiceProcess::stderrText() const { return readFile(dir_ + "/stderr.txt"); }

std::string ServiceProcess::logFileText() const {
  std::error_code ec;
  // With the error code, a logs folder not yet made gives an empty loop instead of an exception,
  // so waitForLogFile can poll from the start.
  for (const auto& e : std::filesystem::directory_iterator(dir_ + "/logs", ec)) {
    if (e.path().filename().string().starts_with("log-")) return readFile(e.path().string());
  }
  return "";
}

}  // namespace tessaly::testing
