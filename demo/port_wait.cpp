#include "port_wait.hpp"

#include <httplib.h>

#include <stdexcept>

namespace dhv::demo {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void bind_loopback(httplib::Server& server, int port, std::chrono::seconds wait,
                   const std::string& busy_message) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const sigset_t stop = stop_signals();
  while (!server.bind_to_port("127.0.0.1", port)) {
    if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error(busy_message);
    // The pause between tries doubles as the wait for a stop signal (the signals are blocked, so a plain
    // sleep would leave one pending until the port came free).
    const timespec pause{0, 100'000'000};
    const int sig = sigtimedwait(&stop, nullptr, &pause);
    if (sig > 0) throw StopRequested{sig};
  }
}

}  // namespace dhv::demo
