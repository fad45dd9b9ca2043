// Looks at the server side of a loopback connection that a test holds open to a server running in this
// process: whether the server answers without waiting on Nagle's algorithm is a socket option, not a time.
#pragma once

#include <optional>
#include <string_view>

#include "platform/fd.hpp"

namespace dhv::test {

// A client connection to 127.0.0.1:`port` that has sent `request` and read the start of the reply; it stays
// open (keep-alive) while the object lives.
class HeldConnection {
 public:
  HeldConnection(int port, std::string_view request);
  int local_port() const { return local_port_; }

 private:
  UniqueFd fd_;
  int local_port_ = 0;
};

// TCP_NODELAY of this process's socket that serves `client` on `server_port`; none when there is none.
std::optional<bool> server_side_nodelay(int server_port, const HeldConnection& client);

}  // namespace dhv::test
