// dhv-demo-server: the outside world of the launcher on one machine, for the demo run and the end-to-end
// test. Usage: dhv-demo-server --port <account service port> [--data <dir>] [--files <n>] [--max-file-kib
// <k>]
//                        [--rate-kib <k per second and connection>] [--wait-for-port <seconds>]
// Prints one line "dhv-demo-server ready <origin>" once both servers listen; stops on SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "demo_channel.hpp"
#include "demo_service.hpp"
#include "port_wait.hpp"

namespace {

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "dhv-demo-server: %s\nusage: dhv-demo-server --port <port> [--data <dir>] [--files <n>] "
               "[--max-file-kib <k>] [--rate-kib <k>] [--wait-for-port <seconds>]\n",
               why);
  std::exit(2);
}

unsigned long number(const char* text) {
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0') usage("expected a number");
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  dhv::demo::ChannelOptions channel;
  channel.data_dir = std::filesystem::temp_directory_path() / "dhv-demo";
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) usage("every option takes a value");
    const char* v = argv[++i];
    if (a == "--port") {
      port = static_cast<int>(number(v));
    } else if (a == "--data") {
      channel.data_dir = v;
    } else if (a == "--files") {
      channel.file_count = number(v);
    } else if (a == "--max-file-kib") {
      channel.max_file_size = number(v) * 1024;
    } else if (a == "--rate-kib") {
      channel.rate_per_connection = number(v) * 1024;
    } else if (a == "--wait-for-port") {
      channel.wait_for_port = std::chrono::seconds(number(v));
    } else {
      usage("unknown option");
    }
  }
  if (port <= 0 || port > 65535) usage("--port is required");
  if (channel.file_count == 0) usage("--files must be at least 1");

  // Every thread started from here on inherits the blocked signals; the main thread waits for them.
  const sigset_t stop = dhv::demo::stop_signals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  try {
    dhv::demo::DemoChannel game(channel);
    dhv::demo::DemoService service(port, game, channel.wait_for_port);
    std::printf("dhv-demo-server ready %s\n", service.origin().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
  } catch (const dhv::demo::StopRequested&) {
    // Stopped while waiting for a port: as quiet as a stop after start-up.
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dhv-demo-server: %s\n", e.what());
    return 1;
  }
  return 0;
}
