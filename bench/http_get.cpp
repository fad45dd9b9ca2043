// dhv-http-get: one GET through the shared HTTP layer, the body collected in memory as a download worker
// collects a bundle; prints the body's length. The benchmark compares it with curl on the same server.
//
//   dhv-http-get URL
//   dhv-http-get --fresh-memory MIB   # no request: only takes MIB MiB of fresh memory, advised for huge
//   pages
//                                     # as the HTTP layer advises a body, and writes every byte of it once
//
// The second form measures what receiving into memory costs beyond the transfer itself, which curl writing
// to /dev/null never pays.
//
// Exit status: 0 on a 2xx answer, 1 on any other answer or failure, 2 on bad arguments.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/http.hpp"
#include "platform/huge_pages.hpp"
#include "platform/io_error.hpp"

namespace {

int fresh_memory(std::size_t mib) {
  std::string block;
  block.reserve(mib << 20);
  dhv::advise_huge_pages(block.data(), block.capacity());
  block.resize(mib << 20, 'x');
  std::printf("%zu\n", block.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--fresh-memory") == 0)
    return fresh_memory(std::strtoull(argv[2], nullptr, 10));
  if (argc != 2) {
    std::fprintf(stderr, "usage: dhv-http-get URL | dhv-http-get --fresh-memory MIB\n");
    return 2;
  }
  dhv::http::Request req;
  req.url = argv[1];
  req.accept_encoding = false;
  auto r = dhv::http::Client().perform(req);
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", dhv::format_error_chain(r.error().chain).c_str());
    return 1;
  }
  if (!r->is_success()) {
    std::fprintf(stderr, "%s\n", dhv::http::status_text(r->status).c_str());
    return 1;
  }
  std::printf("%zu\n", r->body.size());
  return 0;
}
