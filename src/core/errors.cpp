#include "core/errors.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "core/utf8.hpp"

namespace dhv::core {

std::string_view io_operation_text(IoOperation op) {
  switch (op) {
    case IoOperation::CreateDirectory:
      return "create directory";
    case IoOperation::CreateFile:
      return "create file";
    case IoOperation::Open:
      return "open";
    case IoOperation::WriteTo:
      return "write to";
    case IoOperation::Read:
      return "read";
    case IoOperation::Rename:
      return "rename";
    case IoOperation::Remove:
      return "remove";
    case IoOperation::ReadMetadata:
      return "read metadata for";
    case IoOperation::MemoryMap:
      return "memory-map";
  }
  return "open";
}

IoError IoError::from_errno(int code) {
  IoError e;
  e.os_code = code;
  if (code == ENOENT) e.kind = IoErrorKind::NotFound;
  if (code == EACCES || code == EPERM) e.kind = IoErrorKind::PermissionDenied;
  return e;
}

IoError IoError::from_code(const std::error_code& ec) {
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

PatchError PatchError::file(Kind kind, IoOperation op, std::filesystem::path path, std::string message) {
  PatchError e;
  e.kind_ = kind;
  e.op_ = op;
  e.path_ = std::move(path);
  e.message_ = std::move(message);
  return e;
}

PatchError PatchError::database(std::string path, std::string context, std::string message) {
  PatchError e;
  e.kind_ = Kind::Database;
  e.path_ = path;
  e.db_path_ = std::move(path);
  e.context_ = std::move(context);
  e.message_ = std::move(message);
  return e;
}

PatchError PatchError::network(std::string url, std::string operation, std::string detail) {
  PatchError e;
  e.kind_ = Kind::Network;
  e.url_ = std::move(url);
  e.operation_ = std::move(operation);
  e.detail_ = std::move(detail);
  return e;
}

PatchError PatchError::corrupt(std::string text) {
  PatchError e;
  e.kind_ = Kind::CorruptData;
  e.text_ = std::move(text);
  return e;
}

PatchError PatchError::cancelled() {
  PatchError e;
  e.kind_ = Kind::OperationCancelled;
  return e;
}

PatchError PatchError::other(std::string text) {
  PatchError e;
  e.kind_ = Kind::Other;
  e.text_ = std::move(text);
  return e;
}

std::string PatchError::to_string() const {
  auto op = io_operation_text(op_);
  switch (kind_) {
    case Kind::PermissionDenied:
      return fmt::format("Permission denied: cannot {} {} ({})", op, path_text(path_), message_);
    case Kind::FileInUse:
      return fmt::format("File in use by another process: cannot {} {} ({})", op, path_text(path_), message_);
    case Kind::DiskFull:
      return fmt::format("Out of disk space: cannot {} {} ({})", op, path_text(path_), message_);
    case Kind::ReadOnlyFilesystem:
      return fmt::format("Read-only filesystem: cannot {} {} ({})", op, path_text(path_), message_);
    case Kind::NotFound:
      return fmt::format("Not found: cannot {} {} ({})", op, path_text(path_), message_);
    case Kind::Io:
      return fmt::format("I/O error: failed to {} {} ({})", op, path_text(path_), message_);
    case Kind::Database:
      return fmt::format("Database error ({}) at {}: {}", context_, db_path_, message_);
    case Kind::Network:
      return fmt::format("Network error ({}) for {}: {}", operation_, url_, detail_);
    case Kind::CorruptData:
      return fmt::format("Corrupt data: {}", text_);
    case Kind::OperationCancelled:
      return "Operation cancelled";
    case Kind::Other:
      return text_;
  }
  return text_;
}

PatchError from_io(const std::filesystem::path& path, IoOperation op, const IoError& error) {
  using K = PatchError::Kind;
  K kind = K::Io;
  if (error.is_not_found()) {
    kind = K::NotFound;
  } else if (error.is_permission_denied()) {
    kind = K::PermissionDenied;
  } else if (error.os_code == EACCES) {
    kind = K::PermissionDenied;
  } else if (error.os_code == EBUSY) {
    kind = K::FileInUse;
  } else if (error.os_code == ENOSPC) {
    kind = K::DiskFull;
  } else if (error.os_code == EROFS) {
    kind = K::ReadOnlyFilesystem;
  }
  return PatchError::file(kind, op, path, error.to_string());
}

PatchError from_io(const std::filesystem::path& path, IoOperation op, const std::error_code& ec) {
  return from_io(path, op, IoError::from_code(ec));
}

PatchError from_db(std::string path, std::string context, const SqliteError& error) {
  return PatchError::database(std::move(path), std::move(context), error.to_string());
}

PatchError from_network(std::string url, std::string operation, std::string detail) {
  return PatchError::network(std::move(url), std::move(operation), std::move(detail));
}

PatchError from_network(std::string url, std::string operation, const PatchError& detail) {
  return PatchError::network(std::move(url), std::move(operation), detail.to_string());
}

PatchError from_network_error(std::string url, std::string operation, const ErrorChain& error) {
  return PatchError::network(std::move(url), std::move(operation), format_error_chain(error));
}

PatchError from_network_error(std::string url, std::string operation, const IoError& error) {
  return PatchError::network(std::move(url), std::move(operation), format_error_chain(error));
}

}  // namespace dhv::core
