// Proves a directory writable before work starts in it, so a read-only install fails early with a clear
// error.
#pragma once

#include <filesystem>

#include "core/errors.hpp"
#include "platform/result.hpp"

namespace dhv::core {

inline constexpr const char* kWriteProbeName = ".dhv_write_probe";

// Writes and removes ".dhv_write_probe" in `dir`. A failed cleanup is only logged: the write already proved
// the point.
Result<void, PatchError> write_probe(const std::filesystem::path& dir);

}  // namespace dhv::core
