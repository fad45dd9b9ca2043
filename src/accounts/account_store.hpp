// The local store of accounts: tokens and aliases in launcher.db plus the "active_account" setting, reached
// through eight commands; ensure_accounts_table creates the accounts table and moves the legacy single
// account into it. Only usernames are logged.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/sqlite.hpp"

namespace dhv::accounts {

struct Account {
  std::string username;
  std::string token;
  bool operator==(const Account&) const = default;
};
OJson to_json(const Account& a);                        // {"username", "token"} in this order
OJson to_json(const std::optional<Account>& a);         // null when absent
OJson to_json(const std::vector<Account>& list);        // array of accounts
using AliasPair = std::pair<std::string, std::string>;  // (username, alias)
OJson to_json(const std::vector<AliasPair>& aliases);   // array of [username, alias]

inline constexpr const char* kRotateTokenError = "Unable to save the rotated account token";

// Called by the set-up hook on its open connection after the other tables exist. The error is SQLite's text.
Result<void, std::string> ensure_accounts_table(SqliteDb& db);

// The commands. Each opens its own connection to launcher.db in the install directory and closes it on
// return; errors are the database's text (or the install-directory error when it is not chosen yet).
Result<void, std::string> add_account(const std::string& username, const std::string& token);
Result<std::vector<Account>, std::string> load_accounts();
Result<std::optional<Account>, std::string> get_active_account();
Result<void, std::string> set_active_account(const std::string& username);
Result<void, std::string> remove_account(const std::string& username);
Result<bool, std::string> rotate_account_token(const std::string& username, const std::string& previous_token,
                                               const std::string& token);
Result<std::vector<AliasPair>, std::string> load_aliases();
Result<void, std::string> set_alias(const std::string& username, const std::string& alias);

// The same commands on a connection the caller opened (the commands above open one and call these).
namespace on_db {
Result<void, std::string> add_account(SqliteDb& db, const std::string& username, const std::string& token);
Result<std::vector<Account>, std::string> load_accounts(SqliteDb& db);
Result<std::optional<Account>, std::string> get_active_account(SqliteDb& db);
Result<void, std::string> set_active_account(SqliteDb& db, const std::string& username);
Result<void, std::string> remove_account(SqliteDb& db, const std::string& username);
Result<bool, std::string> rotate_account_token(SqliteDb& db, const std::string& username,
                                               const std::string& previous_token, const std::string& token);
Result<std::vector<AliasPair>, std::string> load_aliases(SqliteDb& db);
Result<void, std::string> set_alias(SqliteDb& db, const std::string& username, const std::string& alias);
}  // namespace on_db

}  // namespace dhv::accounts
