#include "platform/name_fold.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "platform/utf8.hpp"

namespace dhv {

namespace {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// A well-formed run of text: NFC, then folded.
void fold_text(std::string_view text, std::string& out) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  if (U_SUCCESS(status)) {
    icu::UnicodeString normal = nfc->normalize(s, status);
    if (U_SUCCESS(status)) s = std::move(normal);
  }
  s.foldCase(U_FOLD_CASE_DEFAULT);
  s.toUTF8String(out);
}

}  // namespace

std::string fold_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  if (is_ascii(name)) {
    for (char c : name) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
  }
  // Well-formed stretches are folded; an ill-formed byte is kept and splits the text, as no folding can
  // join across it.
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t n = utf8_sequence_at(name, i);
    if (n > 0) {
      i += n;
      continue;
    }
    fold_text(name.substr(start, i - start), out);
    out += name[i];
    start = ++i;
  }
  fold_text(name.substr(start), out);
  return out;
}

}  // namespace dhv
