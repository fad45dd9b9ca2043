// Text decoding of HTTP bodies after the WHATWG Encoding Standard: the charset label from a Content-Type, the
// label table, byte-order-mark sniffing and decoding that never fails (malformed input becomes U+FFFD).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dhv::shell {

// The "charset" parameter of a media type, when the header is visible ASCII and parses as one.
std::optional<std::string> charset_from_content_type(std::string_view content_type);

// The encoding's canonical name for a label ("latin1" -> "windows-1252"), or nullopt for an unknown label.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// The standard's "decode": a BOM overrides the encoding and is dropped; an unknown encoding means UTF-8.
std::string decode_text(std::string_view bytes, std::string_view encoding);

// The whole rule for a response: label from Content-Type (else "utf-8"), lookup (unknown -> UTF-8), decode.
std::string decode_body(std::string_view bytes, std::optional<std::string_view> content_type);

}  // namespace dhv::shell
