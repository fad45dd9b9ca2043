// An I/O failure as the operating system or a file-system call reports it, and an outside error with its
// chain of causes; both render as the one line the log and the interface show.
#pragma once

#include <exception>
#include <string>
#include <system_error>
#include <vector>

namespace dhv {

// The kind of an I/O error that carries no operating-system error number.
enum class IoErrorKind { NotFound, PermissionDenied, UnexpectedEof, InvalidData, Other };

// An I/O error: either an operating-system error number, or a kind with its own message.
struct IoError {
  int os_code = 0;  // errno; 0 when the error carries none
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;  // used when os_code is 0

  static IoError from_errno(int code);
  static IoError from_code(const std::error_code& ec);  // system/generic categories carry their errno
  static IoError custom(IoErrorKind kind, std::string message);
  static IoError last();  // from the current errno

  bool is_not_found() const;
  bool is_permission_denied() const;
  // "<strerror> (os error N)" for an OS error, else the message.
  std::string to_string() const;
};

// An outside error (HTTP client, file system) with its chain of causes, outermost first.
struct ErrorChain {
  std::vector<std::string> texts;
};

// The error's own text, then ": " and each underlying cause's text in turn.
std::string format_error_chain(const ErrorChain& chain);
// The same over an exception and its std::nested_exception causes.
std::string format_error_chain(const std::exception& e);
std::string format_error_chain(const IoError& e);

}  // namespace dhv
