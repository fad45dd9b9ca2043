// One HTTP request as a loopback server of the tests received it, kept for the test to look at: what the
// client sent, byte for byte where it matters (raw query, headers in their order and letter case).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httplib {
struct Request;
}

namespace dhv::test {

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string query;   // raw text after "?", empty when there is none
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>>
      headers;  // as received (names compared case-insensitively)
  std::string body;

  std::optional<std::string> header(std::string_view name) const;  // first value, any letter case
  std::size_t header_count(std::string_view name) const;
};

RecordedRequest recorded_request(const httplib::Request& req);

}  // namespace dhv::test
