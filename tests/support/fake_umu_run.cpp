/*
 * Installs a shell script as umu-run and reads back what its runs recorded. Script and test
 * communicate through files: the log holds one line per run with pid and kind, and a directory
 * named after the pid holds argv, environment and working directory. Nothing is cached, so
 * invocations() reads everything again at each call, and both wait_for() and the destructor build
 * on it.
 */
#include "support/fake_umu_run.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace dhv::test {
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, which callers treat as nothing recorded
// or no such process.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// NUL ends an item rather than separating two: "a\0b\0" gives "a" and "b", empty items are kept,
// and a tail without its NUL is dropped.
std::vector<std::string> split_nul(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\0') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Whether the process still runs with this fake's record directory in its environment, so a pid that was
// reused by an unrelated process is never signalled.
bool is_our_process(pid_t pid, const fs::path& records) {
  std::string marker = "FAKE_UMU_DIR=" + records.string();
  for (auto& line : split_nul(read_file(fs::path("/proc") / std::to_string(pid) / "environ")))
    if (line == marker) return true;
  return false;
}

}  // namespace

FakeUmuRun::FakeUmuRun(const fs::path& dir)
    : program_(dir / "bin" / "umu-run"),
      records_(dir / "records"),
      env_("FAKE_UMU_DIR", (dir / "records").string()) {
  fs::create_directories(program_.parent_path());
  fs::create_directories(records_);
  // The temporary stream closes at the end of this statement, which matters because Linux refuses
  // to execute a file that is still open for writing.
  std::ofstream(program_, std::ios::binary) << script();
  fs::permissions(program_, fs::perms(0755));
}

FakeUmuRun::~FakeUmuRun() {
  for (auto& inv : invocations())
    if (inv.kind == "game") kill_game(inv.pid);
}

std::string FakeUmuRun::script() {
  // Found next to this source file, so the source tree must be present when the tests run.
  auto path = fs::path(__FILE__).parent_path() / "fake_umu_run.sh";
  std::string text = read_file(path);
  if (text.empty()) throw std::runtime_error("fake umu-run script missing at " + path.string());
  return text;
}

std::string FakeUmuRun::archive(const std::vector<std::pair<std::string, std::string>>& members) {
  auto entry = [](const std::string& name, const std::string& data, char type) {
    std::string h(512, '\0');
    h.replace(0, name.size(), name);
    h.replace(100, 7, "0000755");
    char size[12];
    // Eleven octal digits, as tar stores sizes: 10 bytes of data become "00000000012".
    std::snprintf(size, sizeof size, "%011zo", data.size());
    h.replace(124, 11, size);
    h[156] = type;
    h.replace(257, 5, "ustar");
    std::string e = h + data;
    // Pads to whole 512-byte blocks: a header with 10 bytes of data is 522 bytes and grows to
    // 1024.
    e.resize((e.size() + 511) / 512 * 512, '\0');
    return e;
  };
  std::string out = entry("umu/", "", '5');
  for (auto& [name, data] : members) out += entry(name, data, '0');
  // Two zero blocks mark the end of a tar archive.
  return out + std::string(1024, '\0');
}

std::vector<UmuInvocation> FakeUmuRun::invocations() const {
  std::vector<UmuInvocation> out;
  std::istringstream log(read_file(records_ / "log"));
  std::string line;
  while (std::getline(log, line)) {
    auto space = line.find(' ');
    if (space == std::string::npos) continue;
    UmuInvocation inv;
    // A line "4321 game" gives pid 4321 and kind "game", with its files under records/4321.
    inv.pid = static_cast<pid_t>(std::stol(line.substr(0, space)));
    inv.kind = line.substr(space + 1);
    auto rec = records_ / line.substr(0, space);
    inv.args = split_nul(read_file(rec / "argv"));
    for (auto& kv : split_nul(read_file(rec / "env"))) {
      auto eq = kv.find('=');
      // Split at the first equals sign, so a value may contain more of them.
      if (eq != std::string::npos) inv.env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    inv.cwd = read_file(rec / "cwd");
    if (!inv.cwd.empty() && inv.cwd.back() == '\n') inv.cwd.pop_back();
    out.push_back(std::move(inv));
  }
  return out;
}

std::vector<UmuInvocation> FakeUmuRun::wait_for(std::size_t count, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto inv = invocations();
    // The records are read before the clock is checked, so even a zero timeout looks once. On
    // expiry the list may be shorter than `count`; callers must check its size.
    if (inv.size() >= count || std::chrono::steady_clock::now() >= deadline) return inv;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void FakeUmuRun::kill_game(pid_t pid) const {
  if (is_our_process(pid, records_)) ::kill(pid, SIGTERM);
}

}  // namespace dhv::test
