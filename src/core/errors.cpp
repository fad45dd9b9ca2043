/*
 * Builds PatchError values and turns them into display text. The from_ helpers reduce an I/O,
 * database or network failure to strings and pass them to the static factories, which fill in just
 * the fields their kind needs and leave the rest at their defaults. to_string then picks a
 * template by kind, so a kind and the fields its factory sets must stay in step with that switch.
 */
#include "core/errors.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "platform/disks.hpp"
#include "platform/http_get.hpp"
#include "platform/utf8.hpp"

namespace dhv::core {

// Each phrase has to read correctly after both "cannot" and "failed to" and directly before a
// path, as in "cannot read metadata for /games/a".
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
  // Reached only by a value outside the enumerators; the answer matches the default of op_.
  return "open";
}

// The kind is not checked here: passing Database, for example, would render with an empty context
// and database path.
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
  // Copied before the next line moves path away; in the other order path() would come back empty.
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

// Only the file kinds print op; for the others it still holds its default and is ignored.
std::string PatchError::to_string() const {
  auto op = io_operation_text(op_);
  switch (kind_) {
    case Kind::PermissionDenied:
      return fmt::format("Permission denied: cannot {} {} ({})", op, path_text(path_), message_);
    case Kind::FileInUse:
      return fmt::format("File in use by another process: cannot {} {} ({})", op, path_text(path_), message_);
    case Kind::DiskFull:
      // The flag changes the wording only, so callers testing kind() still see DiskFull either
      // way.
      if (no_more_files_) {
        return fmt::format(
            "No more files can be created on this disk (all of its inodes are in use, though "
            "space is left): cannot {} {} ({})",
            op, path_text(path_), message_);
      }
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
      return http::network_error_text(operation_, url_, detail_);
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
  // The error's own classification is asked first and raw errno values after it, with Io left for
  // whatever matches nothing. EBUSY while renaming /games/a, for instance, gives FileInUse and
  // "File in use by another process: cannot rename /games/a (...)".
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
  PatchError e = PatchError::file(kind, op, path, error.to_string());
  // The file system is queried only after ENOSPC, and the answer describes its condition now, not
  // at the moment the operation failed.
  if (kind == K::DiskFull && inodes_exhausted(path)) e.set_no_more_files();
  return e;
}

PatchError from_io(const std::filesystem::path& path, IoOperation op, const std::error_code& ec) {
  return from_io(path, op, IoError::from_code(ec));
}

// Only the text of the SQLite error survives; callers cannot get its code back from the
// PatchError.
PatchError from_db(std::string path, std::string context, const SqliteError& error) {
  return PatchError::database(std::move(path), std::move(context), error.to_string());
}

PatchError from_network(std::string url, std::string operation, std::string detail) {
  return PatchError::network(std::move(url), std::move(operation), std::move(detail));
}

// The inner error is flattened to its display text and its kind is lost. A cancelled detail
// becomes a Network error reading "Operation cancelled", for which is_cancelled() is false, so
// cancellation must be handled before calling this.
PatchError from_network(std::string url, std::string operation, const PatchError& detail) {
  return PatchError::network(std::move(url), std::move(operation), detail.to_string());
}

PatchError from_network_error(std::string url, std::string operation, const ErrorChain& error) {
  return PatchError::network(std::move(url), std::move(operation), format_error_chain(error));
}

PatchError from_network_error(std::string url, std::string operation, const IoError& error) {
  return PatchError::network(std::move(url), std::move(operation), format_error_chain(error));
}

PatchError from_retry_failure(std::string url, const http::RetryFailure& failure) {
  // Tested first so that a cancelled retry keeps its own kind; the URL, operation and detail are
  // dropped in that case.
  if (failure.cancelled) return PatchError::cancelled();
  return PatchError::network(std::move(url), failure.operation, failure.detail);
}

}  // namespace dhv::core
