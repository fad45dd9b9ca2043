// dhv-http-get: one GET through the shared HTTP layer, the body collected in memory as a download worker
// collects a bundle; prints the body's length. The benchmark compares it with curl on the same server.
//
// Exit status: 0 on a 2xx answer, 1 on any other answer or failure, 2 on bad arguments.

#include <cstdio>

#include "core/errors.hpp"
#include "platform/http.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: dhv-http-get URL\n");
    return 2;
  }
  dhv::http::Request req;
  req.url = argv[1];
  req.accept_encoding = false;
  auto r = dhv::http::Client().perform(req);
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", dhv::core::format_error_chain(r.error().chain).c_str());
    return 1;
  }
  if (!r->is_success()) {
    std::fprintf(stderr, "%s\n", dhv::http::status_text(r->status).c_str());
    return 1;
  }
  std::printf("%zu\n", r->body.size());
  return 0;
}
