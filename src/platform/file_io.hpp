// Writing a whole file in one call, optionally synced to disk before it counts as written.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace dhv {

// Creates or truncates `path` (created with `mode` before the umask), writes every byte, fsyncs when
// `durable`.
Result<void, IoError> write_whole_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                                       bool durable);

}  // namespace dhv
