// Removing and replacing game files despite the two usual obstacles (a file without owner-write permission, a
// file briefly held busy).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <system_error>

#include "core/errors.hpp"
#include "platform/result.hpp"

namespace dhv::patch {

using VoidResult = Result<void, core::PatchError>;

// Deletes a file; a permission failure is retried once after adding the owner-write bit, a busy file after
// 200, 500 and 1200 ms. Errors name the operation "remove" and the path.
VoidResult remove_with_remediation(const std::string& path);

// Renames source over destination with the same remedies; errors name "rename" and the destination.
VoidResult rename_with_remediation(const std::string& source, const std::string& destination);

namespace detail {

// The remedy loop shared by remove and rename, with the file operation and the pause injectable for tests.
struct RemedyOps {
  std::function<std::error_code()> attempt;                            // one try of the operation
  std::function<void(std::chrono::milliseconds)> pause;                // sleeps between busy retries
  std::function<std::error_code(const std::string&)> add_owner_write;  // the permission remedy
};

enum class RemedyKind { Remove, Rename };

VoidResult run_with_remediation(RemedyKind kind, const std::string& path, const RemedyOps& ops);

// Adds 0o200 to the permission bits of path, refusing to act through a symbolic link.
std::error_code add_owner_write(const std::string& path);

}  // namespace detail

}  // namespace dhv::patch
