// The patch pipeline's one error type, PatchError, whose display text is what the player reads, and the ways
// an I/O, database or network failure becomes one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"
#include "platform/sqlite_error.hpp"

namespace dhv::http {
struct RetryFailure;
}

namespace dhv::core {

enum class IoOperation : std::uint8_t {
  CreateDirectory = 0,
  CreateFile = 1,
  Open = 2,
  WriteTo = 3,
  Read = 4,
  Rename = 5,
  Remove = 6,
  ReadMetadata = 7,
  MemoryMap = 8,
};
std::string_view io_operation_text(IoOperation op);

class PatchError {
 public:
  enum class Kind {
    PermissionDenied = 0,
    FileInUse = 1,
    DiskFull = 2,
    ReadOnlyFilesystem = 3,
    NotFound = 4,
    Io = 5,
    Database = 6,
    Network = 7,
    CorruptData = 8,
    OperationCancelled = 9,
    Other = 10,
  };

  // The six file kinds share one shape: op, path, message.
  static PatchError file(Kind kind, IoOperation op, std::filesystem::path path, std::string message);
  static PatchError database(std::string path, std::string context, std::string message);
  static PatchError network(std::string url, std::string operation, std::string detail);
  static PatchError corrupt(std::string text);
  static PatchError cancelled();
  static PatchError other(std::string text);

  Kind kind() const { return kind_; }
  bool is_cancelled() const { return kind_ == Kind::OperationCancelled; }

  IoOperation op() const { return op_; }
  const std::filesystem::path& path() const { return path_; }
  const std::string& message() const { return message_; }  // file kinds and Database: the cause
  const std::string& context() const { return context_; }
  const std::string& url() const { return url_; }
  const std::string& operation() const { return operation_; }
  const std::string& detail() const { return detail_; }
  const std::string& text() const { return text_; }  // CorruptData and Other

  // The display text of the kind's template.
  std::string to_string() const;

  // A DiskFull whose cause is the file system's inodes, not its bytes: nothing more can be created there.
  bool no_more_files() const { return no_more_files_; }
  PatchError& set_no_more_files() {
    no_more_files_ = true;
    return *this;
  }

  bool operator==(const PatchError&) const = default;

 private:
  Kind kind_ = Kind::Other;
  IoOperation op_ = IoOperation::Open;
  std::filesystem::path path_;
  std::string message_, context_, db_path_, url_, operation_, detail_, text_;
  bool no_more_files_ = false;
};

// A file kind chosen from the I/O error: not-found, permission-denied, then EACCES/EBUSY/ENOSPC/EROFS, else
// Io. ENOSPC on a file system out of inodes with bytes still free says that no more files can be created.
PatchError from_io(const std::filesystem::path& path, IoOperation op, const IoError& error);
PatchError from_io(const std::filesystem::path& path, IoOperation op, const std::error_code& ec);
PatchError from_db(std::string path, std::string context, const SqliteError& error);
PatchError from_network(std::string url, std::string operation, std::string detail);
PatchError from_network(std::string url, std::string operation, const PatchError& detail);
PatchError from_network_error(std::string url, std::string operation, const ErrorChain& error);
PatchError from_network_error(std::string url, std::string operation, const IoError& error);
// A retried GET that gave up: cancelled, or a Network error naming `url`.
PatchError from_retry_failure(std::string url, const http::RetryFailure& failure);

}  // namespace dhv::core
