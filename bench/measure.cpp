// dhv-measure OUT CMD ARGS...: runs one command and writes
// {"wall":s,"cpu":s,"rss_kib":n,"wchar":n,"status":n} to the file OUT; exits with the command's status.
// wchar is the number of bytes the command and the children it waited for passed to write calls (files and
// pipes alike), -1 when the system does not tell. A process keeps its peak resident size across exec,
// so a big parent (the Python runner) would show through in every measurement; this small one forks the
// command instead and reports only the peak of the command and the children it waited for.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The "wchar" line of /proc/PID/io; the process must not have been reaped yet.
long long written_bytes(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/io", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (!f) return -1;
  long long value = -1;
  char line[128];
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "wchar:", 6) == 0) value = std::atoll(line + 6);
  }
  std::fclose(f);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: dhv-measure OUT CMD [ARGS...]\n", stderr);
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    ::execvp(argv[2], argv + 2);
    std::perror(argv[2]);
    ::_exit(127);
  }
  // Wait for the end without reaping, so that its I/O account can still be read.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
  }
  const long long wchar = written_bytes(pid);
  int status = 0;
  rusage ru{};
  while (::wait4(pid, &status, 0, &ru) < 0) {
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  FILE* out = std::fopen(argv[1], "w");
  if (!out) return 2;
  std::fprintf(out, "{\"wall\":%.6f,\"cpu\":%.6f,\"rss_kib\":%ld,\"wchar\":%lld,\"status\":%d}\n", wall, cpu,
               ru.ru_maxrss, wchar, code);
  std::fclose(out);
  return code;
}
