/*
 * Opens a loopback client connection, then finds its other end among this process's own
 * descriptors and reads TCP_NODELAY there. The connection must stay alive during the lookup, since
 * its local port is what identifies the server's socket.
 */
#include "support/socket_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace dhv::test {
namespace {

int port_of(const sockaddr_in& addr) {
  return ntohs(addr.sin_port);
}

}  // namespace

HeldConnection::HeldConnection(int port, std::string_view request)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_.get() < 0 || ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
  // The kernel picked the local port during connect, so it is read back into addr.
  socklen_t len = sizeof addr;
  ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  local_port_ = port_of(addr);
  for (std::size_t sent = 0; sent < request.size();) {
    // send may take only part of the request, so the loop goes on from what was sent; MSG_NOSIGNAL
    // turns a closed peer into an error instead of SIGPIPE.
    ssize_t n = ::send(fd_.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("cannot send the request");
    sent += static_cast<std::size_t>(n);
  }
  char reply[256];
  // Reply bytes prove that the server has accepted the connection, so its socket exists by the
  // time of a probe.
  if (::recv(fd_.get(), reply, sizeof reply, 0) <= 0) throw std::runtime_error("no reply");
}

std::optional<bool> server_side_nodelay(int server_port, const HeldConnection& client) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = 0;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_in local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    // Skips descriptors that are not IPv4 sockets, and listening sockets, which have no peer.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        local.sin_family != AF_INET || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
      continue;
    // With server port 8080 and client port 40000, the server's end is local 8080, peer 40000; the
    // client's own socket has them swapped and is passed over.
    if (port_of(local) != server_port || port_of(peer) != client.local_port()) continue;
    int on = 0;
    socklen_t on_len = sizeof on;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &on_len) != 0) return std::nullopt;
    return on != 0;
  }
  return std::nullopt;
}

}  // namespace dhv::test
