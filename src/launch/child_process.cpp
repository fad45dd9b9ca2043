#include "launch/child_process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>

#include "platform/fd.hpp"
#include "platform/file_io.hpp"

extern char** environ;

namespace dhv::launch {
namespace {

Result<std::pair<UniqueFd, UniqueFd>, IoError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return err(IoError::last());
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Where the child's standard streams go; -1 keeps the launcher's.
struct Stdio {
  bool stdin_null = false;
  int out = -1;
  int err = -1;
};

// posix_spawn resolves a relative program after the working-directory change, so pin it to ours first.
std::string absolute_program(const std::string& program) {
  if (program.empty() || program.front() == '/') return program;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return program;
  return (cwd / program).string();
}

Result<pid_t, IoError> spawn_with(const Command& command, const Stdio& stdio) {
  reap_released_children();

  FileActions fa;
  if (!command.cwd.empty()) {
    if (int rc = posix_spawn_file_actions_addchdir_np(fa.get(), command.cwd.c_str()))
      return err(IoError::from_errno(rc));
  }
  if (stdio.stdin_null) {
    if (int rc = posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0))
      return err(IoError::from_errno(rc));
  }
  if (stdio.out >= 0) {
    if (int rc = posix_spawn_file_actions_adddup2(fa.get(), stdio.out, 1))
      return err(IoError::from_errno(rc));
  }
  if (stdio.err >= 0) {
    if (int rc = posix_spawn_file_actions_adddup2(fa.get(), stdio.err, 2))
      return err(IoError::from_errno(rc));
  }
  // Descriptors that libraries opened without close-on-exec must not leak into the game.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(fa.get(), 3)) return err(IoError::from_errno(rc));

  // The child starts with no blocked signals and SIGPIPE at its default, whatever the launcher set for
  // itself.
  SpawnAttr attr;
  sigset_t empty_mask, defaults;
  sigemptyset(&empty_mask);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(attr.get(), &empty_mask);
  posix_spawnattr_setsigdefault(attr.get(), &defaults);
  posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const std::string program = absolute_program(command.program);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_lines;
  env_lines.reserve(command.env.size());
  for (auto& [name, value] : command.env) env_lines.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  if (int rc = posix_spawn(&pid, program.c_str(), fa.get(), attr.get(), argv.data(), envp.data()))
    return err(IoError::from_errno(rc));
  return pid;
}

// Pids of released handles whose processes may still run. Process-wide, as children are the process's and
// waitpid sees all of them; leaked on purpose: handles (PROC's too) can be released while the process exits
// and static objects are torn down.
struct Reaper {
  std::mutex mu;
  std::vector<pid_t> pids;
};
Reaper& reaper() {
  static Reaper* r = new Reaper;
  return *r;
}

Result<pid_t, IoError> wait_nohang(pid_t pid, int* status) {
  pid_t rc = retry_interrupted([&] { return ::waitpid(pid, status, WNOHANG); });
  if (rc < 0) return err(IoError::last());
  return rc;
}

}  // namespace

EnvList current_environment() {
  EnvList env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view line(*e);
    auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return env;
}

Command Command::with_current_env(std::string program, std::vector<std::string> args) {
  Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  c.env = current_environment();
  return c;
}

void Command::set_env(std::string_view name, std::string value) {
  for (auto& [n, v] : env) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  env.emplace_back(std::string(name), std::move(value));
}

void Command::remove_env(std::string_view name) {
  std::erase_if(env, [&](const auto& kv) { return kv.first == name; });
}

bool ExitStatus::success() const {
  return WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
}

std::string ExitStatus::to_string() const {
  if (WIFEXITED(raw)) return fmt::format("exit status: {}", WEXITSTATUS(raw));
  if (WIFSIGNALED(raw)) {
    int sig = WTERMSIG(raw);
    const char* abbrev = sigabbrev_np(sig);
    std::string text =
        abbrev ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
    if (WCOREDUMP(raw)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unrecognised wait status: {}", raw);
}

Result<ChildProcess, IoError> ChildProcess::spawn(const Command& command) {
  auto pid = spawn_with(command, Stdio{});
  if (!pid) return err(std::move(pid).error());
  return ChildProcess(*pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  release();
}

void ChildProcess::release() {
  if (pid_ > 0 && !status_) {
    auto& r = reaper();
    std::lock_guard lock(r.mu);
    r.pids.push_back(pid_);
  }
  pid_ = -1;
  status_.reset();
}

Result<std::optional<ExitStatus>, IoError> ChildProcess::try_wait() {
  if (status_) return status_;
  int status = 0;
  auto rc = wait_nohang(pid_, &status);
  if (!rc) return err(std::move(rc).error());
  if (*rc == 0) return std::optional<ExitStatus>{};
  status_ = ExitStatus{status};
  return status_;
}

namespace {

// Keeps the last `keep` bytes of a stream; trimmed in steps so that a long stream costs linear time.
void append_tail(std::string& sink, const char* data, std::size_t n, std::size_t keep) {
  sink.append(data, n);
  if (keep != kKeepAllOutput && sink.size() > keep + std::max<std::size_t>(keep, 65536))
    sink.erase(0, sink.size() - keep);
}

}  // namespace

Result<CapturedOutput, IoError> run_captured(const Command& command, std::size_t keep_tail) {
  auto out_pipe = make_pipe();
  if (!out_pipe) return err(std::move(out_pipe).error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return err(std::move(err_pipe).error());
  auto& [out_r, out_w] = *out_pipe;
  auto& [err_r, err_w] = *err_pipe;

  auto pid = spawn_with(command, Stdio{true, out_w.get(), err_w.get()});
  out_w.reset();
  err_w.reset();
  if (!pid) return err(std::move(pid).error());
  // Wakes the wait below when the process ends; without it (an old kernel) the wait looks every 50 ms.
  UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  for (int fd : {out_r.get(), err_r.get()}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  CapturedOutput result;
  std::array<pollfd, 3> fds{pollfd{out_r.get(), POLLIN, 0}, pollfd{err_r.get(), POLLIN, 0},
                            pollfd{ended ? ended.get() : -1, POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  char buf[65536];
  // Reads what a stream holds now; false once it has ended (or failed for good).
  auto read_ready = [&](std::size_t i) {
    for (;;) {
      auto got = read_some(fds[i].fd, buf, sizeof buf);
      if (got && *got > 0) {
        append_tail(*sinks[i], buf, *got, keep_tail);
        continue;
      }
      return !got && got.error().os_code == EAGAIN;
    }
  };
  std::optional<IoError> read_error;
  int status = 0;
  bool exited = false;
  // The run is over when the process ends: a helper it left behind may hold its streams open for long.
  while (!exited) {
    const pid_t rc = retry_interrupted([&] { return ::waitpid(*pid, &status, WNOHANG); });
    if (rc < 0) return err(IoError::last());
    if (rc == *pid) break;
    const bool streams_open = fds[0].fd >= 0 || fds[1].fd >= 0;
    if (!streams_open && ended) {
      // Nothing more to read: only the end is left to wait for.
      if (retry_interrupted([&] { return ::waitpid(*pid, &status, 0); }) < 0) return err(IoError::last());
      exited = true;
      break;
    }
    int n = retry_interrupted([&] { return ::poll(fds.data(), fds.size(), ended ? -1 : 50); });
    if (n < 0) {
      read_error = IoError::last();
      if (retry_interrupted([&] { return ::waitpid(*pid, &status, 0); }) < 0) return err(IoError::last());
      break;
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      if (!read_ready(i)) fds[i].fd = -1;  // end of stream, or an error that will not clear
    }
  }
  // What the process wrote before it ended is still in the pipes.
  for (std::size_t i = 0; i < 2 && !read_error; ++i)
    if (fds[i].fd >= 0) read_ready(i);
  for (auto* sink : sinks)
    if (keep_tail != kKeepAllOutput && sink->size() > keep_tail) sink->erase(0, sink->size() - keep_tail);
  if (read_error) return err(*read_error);
  result.status = ExitStatus{status};
  return result;
}

void reap_released_children() {
  auto& r = reaper();
  std::lock_guard lock(r.mu);
  std::erase_if(r.pids, [](pid_t pid) {
    int status = 0;
    auto rc = wait_nohang(pid, &status);
    return !rc || *rc == pid;  // ended, or no longer our child
  });
}

}  // namespace dhv::launch
