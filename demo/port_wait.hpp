// Binding a demo server to its loopback port, waiting while another server still holds it. A stop signal that
// arrives during that wait ends it at once, so a demo server that never got its port can still be stopped.
#pragma once

#include <signal.h>

#include <chrono>
#include <string>

namespace httplib {
class Server;
}

namespace dhv::demo {

// SIGINT and SIGTERM: blocked in every thread of the demo server and taken only by sigwait-style calls, so
// stopping always unwinds through the servers' destructors.
sigset_t stop_signals();

// Thrown out of bind_loopback when a stop signal came while it waited.
struct StopRequested {
  int signal;
};

// Binds `server` to 127.0.0.1:`port`, trying again for up to `wait` while the port is taken; throws
// std::runtime_error(`busy_message`) when it stays taken and StopRequested on a stop signal.
void bind_loopback(httplib::Server& server, int port, std::chrono::seconds wait,
                   const std::string& busy_message);

}  // namespace dhv::demo
