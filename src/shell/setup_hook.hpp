// The start-up work that needs the running shell: the install directory, take-over of an older launcher.db,
// the schema, the legacy account, and the detached start-up update check.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/app_handle.hpp"
#include "platform/result.hpp"
#include "platform/sqlite.hpp"

namespace dhv::launch {
class UpdateTasks;
}

namespace dhv::shell {

// The three settings tables, created when missing (the accounts table comes from the account store).
extern const char* const kSchemaBatch;

// The operations of other modules that the hook calls, a seam for the tests; the install directory and the
// accounts table are always given, the update task may be left out.
struct SetupOps {
  std::function<Result<std::filesystem::path, std::string>(AppHandle&)> get_install_dir;
  std::function<Result<void, std::string>(SqliteDb&)> ensure_accounts_table;
  // Starts the detached start-up update task (check_and_apply_update, logging its failure).
  std::function<void(AppHandle&)> start_update_task;
};

// The operations of this build; the start-up update task runs on `updates`.
SetupOps default_setup_ops(launch::UpdateTasks& updates);

Result<void, std::string> run_setup_hook(AppHandle& app, const SetupOps& ops);

// Copies `source` to `target` readable by the owner only; the target must not exist yet. The copy appears at
// `target` only once it is complete.
Result<void, std::string> copy_private(const std::filesystem::path& source,
                                       const std::filesystem::path& target);

}  // namespace dhv::shell
