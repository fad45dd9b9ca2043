// The standard reason phrases of HTTP status codes, and how a status reads in an error text.
#pragma once

#include <string>
#include <string_view>

namespace dhv::http {

// The standard reason phrase of a status code, empty when it has none.
std::string_view canonical_reason(long status);

// "HTTP 404 Not Found": the code and its standard phrase, or "<unknown status code>" when it has none.
std::string status_text(long status);

}  // namespace dhv::http
