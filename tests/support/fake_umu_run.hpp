// A fake umu-run for launch tests: a small shell script that records each run's argv, exact environment and
// working directory, provisions a prefix on "createprefix" (or fails with chosen stderr lines) and, as the
// game, stays until it is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/fake_app.hpp"

namespace dhv::test {

struct UmuInvocation {
  pid_t pid = 0;
  std::string kind;               // "createprefix" or "game"
  std::vector<std::string> args;  // argv[1..]
  std::map<std::string, std::string> env;
  std::string cwd;
};

class FakeUmuRun {
 public:
  // Installs the script as `dir`/bin/umu-run and records runs under `dir`/records (FAKE_UMU_DIR is set
  // meanwhile).
  explicit FakeUmuRun(const std::filesystem::path& dir);
  ~FakeUmuRun();  // kills the games it started that still run
  FakeUmuRun(const FakeUmuRun&) = delete;
  FakeUmuRun& operator=(const FakeUmuRun&) = delete;

  const std::filesystem::path& program() const { return program_; }
  const std::filesystem::path& record_dir() const { return records_; }

  // The script's text, for packing into an archive.
  static std::string script();
  // An uncompressed tar archive shaped like the umu-launcher release: a "umu/" directory entry, then the
  // members.
  static std::string archive(const std::vector<std::pair<std::string, std::string>>& members);

  // Finished records, in the order the runs reached their end of recording.
  std::vector<UmuInvocation> invocations() const;
  // Waits up to `timeout` until at least `count` runs are recorded.
  std::vector<UmuInvocation> wait_for(std::size_t count,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Sends SIGTERM to a game run that this fake recorded.
  void kill_game(pid_t pid) const;

 private:
  std::filesystem::path program_;
  std::filesystem::path records_;
  ScopedEnv env_;
};

}  // namespace dhv::test
