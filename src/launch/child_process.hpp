// Child processes started with posix_spawn: an explicit program, argument list, environment and working
// directory, never a shell. Handles are reaped without blocking; a released handle's process is reaped later,
// so no zombie stays.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "platform/result.hpp"

namespace dhv::launch {

// An environment as name/value pairs of raw bytes, in order.
using EnvList = std::vector<std::pair<std::string, std::string>>;

// The launcher's own environment, as it stands now.
EnvList current_environment();

struct Command {
  std::string program;            // a path; a relative one is taken against the launcher's working directory
  std::vector<std::string> args;  // the arguments after argv[0]
  EnvList env;                    // the child's whole environment
  std::filesystem::path cwd;      // empty: the launcher's working directory

  // A command with the launcher's current environment.
  static Command with_current_env(std::string program, std::vector<std::string> args = {});

  void set_env(std::string_view name, std::string value);
  void remove_env(std::string_view name);
};

// How a process ended, as the raw wait status.
struct ExitStatus {
  int raw = 0;
  bool success() const;
  // "exit status: 3", or "signal: 9 (SIGKILL)" with " (core dumped)" when it dumped core.
  std::string to_string() const;
};

class ChildProcess {
 public:
  // Starts the command; standard input, output and error are inherited from the launcher.
  static Result<ChildProcess, IoError> spawn(const Command& command);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Does not kill or wait: a process still running is handed to the background reaper.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The exit status once the process has ended, none while it runs; never blocks.
  Result<std::optional<ExitStatus>, IoError> try_wait();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  void release();

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
};

struct CapturedOutput {
  ExitStatus status;
  std::string out;
  std::string err;
};

inline constexpr std::size_t kKeepAllOutput = static_cast<std::size_t>(-1);

// Runs the command to its end with standard input on /dev/null and both output streams captured, of each
// only the last `keep_tail` bytes. Both pipes are drained together, so a child that fills one of them while
// the other is read cannot stall. The run ends with the process: what it wrote before is kept, and a helper
// it left behind holding the streams open is not waited for.
Result<CapturedOutput, IoError> run_captured(const Command& command, std::size_t keep_tail = kKeepAllOutput);

// Reaps, without blocking, processes whose handles were released while they ran.
void reap_released_children();

}  // namespace dhv::launch
