/*
 * Builds I/O errors from errno values, error codes or plain messages, and renders them and
 * exception chains as text. A non-zero os_code takes precedence over kind and message, both in the
 * tests and in the rendering.
 */
#include "platform/io_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace dhv {

IoError IoError::from_errno(int code) {
  IoError e;
  e.os_code = code;
  if (code == ENOENT) e.kind = IoErrorKind::NotFound;
  if (code == EACCES || code == EPERM) e.kind = IoErrorKind::PermissionDenied;
  return e;
}

IoError IoError::from_code(const std::error_code& ec) {
  // On POSIX systems these two categories hold errno values. Another category's number would be
  // misread as one, so just its text is kept.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return from_errno(ec.value());
  }
  return custom(IoErrorKind::Other, ec.message());
}

IoError IoError::custom(IoErrorKind kind, std::string message) {
  IoError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

IoError IoError::last() {
  return from_errno(errno);
}

bool IoError::is_not_found() const {
  return os_code ? os_code == ENOENT : kind == IoErrorKind::NotFound;
}

bool IoError::is_permission_denied() const {
  return os_code ? (os_code == EACCES || os_code == EPERM) : kind == IoErrorKind::PermissionDenied;
}

std::string IoError::to_string() const {
  if (os_code != 0) {
    char buf[256];
    // The GNU strerror_r may return a static string and leave buf unused, so the returned pointer
    // is the one to print.
    const char* text = strerror_r(os_code, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, os_code);
  }
  return message;
}

std::string format_error_chain(const ErrorChain& chain) {
  std::string out;
  for (size_t i = 0; i < chain.texts.size(); ++i) {
    if (i) out += ": ";
    out += chain.texts[i];
  }
  return out;
}

namespace {
void append_nested(std::string& out, const std::exception& e) {
  out += e.what();
  try {
    // Throws the stored cause if e has one and does nothing otherwise, which ends the recursion. A
    // cause that is no std::exception adds no text.
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    out += ": ";
    append_nested(out, inner);
  } catch (...) {
  }
}
}  // namespace

std::string format_error_chain(const std::exception& e) {
  std::string out;
  append_nested(out, e);
  return out;
}

std::string format_error_chain(const IoError& e) {
  return e.to_string();
}

}  // namespace dhv
