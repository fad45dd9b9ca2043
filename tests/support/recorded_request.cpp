/*
 * Copies a parsed httplib request into a plain record that outlives it, and looks headers up by
 * name without regard to case.
 */
#include "support/recorded_request.hpp"

#include <httplib.h>
#include <strings.h>

namespace dhv::test {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  // Sizes are compared first: strncasecmp gets a bound because views need not end in NUL.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (same_name(n, name)) return v;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  std::size_t count = 0;
  for (const auto& [n, v] : headers) {
    if (same_name(n, name)) ++count;
  }
  return count;
}

RecordedRequest recorded_request(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  r.target = req.target;
  const auto q = req.target.find('?');
  // Without "?" q is npos and the whole target is the path; "/a?b=1?c" splits into "/a" and
  // "b=1?c".
  r.path = req.target.substr(0, q);
  if (q != std::string::npos) r.query = req.target.substr(q + 1);
  r.headers.assign(req.headers.begin(), req.headers.end());
  r.body = req.body;
  return r;
}

}  // namespace dhv::test
