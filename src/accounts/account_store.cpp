/*
 * Each command opens launcher.db, hands the connection to its namesake in on_db and returns that
 * function's result, so the SQL sits in on_db and also works on a connection the caller already
 * holds. The commands share only what is stored: the accounts and account_aliases tables, both
 * keyed by username, and the active_account setting, which holds a username rather than a copy of
 * the account. Reading the active account therefore takes two lookups, and removing an account has
 * to touch all three places. Failures come back as error texts.
 */
#include "accounts/account_store.hpp"

#include "accounts/unicode_trim.hpp"
#include "core/database.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace dhv::accounts {
namespace {

using core::get_value_from_database;
using core::open_launcher_db;
using core::save_variable_internal;

// Prepares `sql`, binds the texts as parameters 1..n and steps it to the end.
Result<void, std::string> execute(SqliteDb& db, std::string_view sql,
                                  std::initializer_list<std::string_view> params) {
  auto st = db.prepare(sql);
  if (!st) return err(st.error().to_string());
  // SQLite numbers parameters from 1, so the texts must be passed in the order of the question
  // marks in the statement.
  int index = 1;
  for (std::string_view p : params) {
    if (auto r = st->bind_text(index++, p); !r) return err(r.error().to_string());
  }
  // Rows the statement yields are dropped. Success is reported only when a step says there are no
  // more rows, so a failure in any step reaches the caller.
  for (;;) {
    auto row = st->step();
    if (!row) return err(row.error().to_string());
    if (!*row) return {};
  }
}

// Runs a listing query; each row's first two values become a pair of texts (NULL as the empty text). A
// prepared statement rather than a row callback, so a text arrives whole whatever bytes it holds (a NUL
// included).
Result<std::vector<std::pair<std::string, std::string>>, std::string> list_pairs(SqliteDb& db,
                                                                                 std::string_view sql) {
  auto st = db.prepare(sql);
  if (!st) return err(st.error().to_string());
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    auto row = st->step();
    if (!row) return err(row.error().to_string());
    if (!*row) return out;
    std::string cols[2] = {st->column_text(0).value_or(""), st->column_text(1).value_or("")};
    // One bad text fails the whole listing, so a caller gets either every pair or an error, not a
    // silently shortened list. The check comes before the moves below, which empty both strings.
    if (!is_valid_utf8(cols[0]) || !is_valid_utf8(cols[1]))
      return err(std::string("a stored value is not valid UTF-8"));
    out.emplace_back(std::move(cols[0]), std::move(cols[1]));
  }
}

// Opens a connection that lives only for the call to f. The return type is whatever f returns, and
// a failed open is turned into that same type, so f must return a Result whose error can be built
// from the open error's text.
template <class F>
auto with_launcher_db(F&& f) -> decltype(f(std::declval<SqliteDb&>())) {
  auto db = open_launcher_db();
  if (!db) return err(std::move(db).error());
  return f(*db);
}

}  // namespace

OJson to_json(const Account& a) {
  OJson j = OJson::object();
  j["username"] = a.username;
  j["token"] = a.token;
  return j;
}

OJson to_json(const std::optional<Account>& a) {
  return a ? to_json(*a) : OJson(nullptr);
}

OJson to_json(const std::vector<Account>& list) {
  OJson j = OJson::array();
  for (const auto& a : list) j.push_back(to_json(a));
  return j;
}

OJson to_json(const std::vector<AliasPair>& aliases) {
  OJson j = OJson::array();
  for (const auto& [username, alias] : aliases) j.push_back(OJson::array({username, alias}));
  return j;
}

// Safe to run at every start: the table is created only when missing, and the move happens only
// while the settings table still holds a non-empty legacy username and token. The settings table
// must exist already, because both values are read from it.
Result<void, std::string> ensure_accounts_table(SqliteDb& db) {
  if (auto r = db.exec("CREATE TABLE IF NOT EXISTS accounts (\n"
                       "            username TEXT PRIMARY KEY,\n"
                       "            token TEXT NOT NULL\n"
                       "        );");
      !r) {
    return err(r.error().to_string());
  }
  const std::string username = get_value_from_database(db, "username").value_or("");
  const auto token = get_value_from_database(db, "token");
  if (!token || username.empty() || token->empty()) return {};
  log::info(log::kLib, "Migrating old account '{}' to accounts table", log::escaped(username));
  // OR IGNORE keeps the token of an account that already has a row, so a repeated move does not
  // replace it with the legacy one.
  if (auto r =
          execute(db, "INSERT OR IGNORE INTO accounts (username, token) VALUES (?, ?)", {username, *token});
      !r) {
    return r;
  }
  if (auto r = save_variable_internal(db, "active_account", username); !r) return r;
  // The legacy rows go last. If an earlier step fails they are still there, and the next call
  // repeats the move; once they are gone, the check above returns early.
  if (auto r = db.exec("DELETE FROM settings WHERE variable IN ('username', 'token');"); !r) {
    return err(r.error().to_string());
  }
  return {};
}

namespace on_db {

// Adding a username that exists replaces its token and keeps the single row, since username is the
// primary key. The active account is left as it was.
Result<void, std::string> add_account(SqliteDb& db, const std::string& username, const std::string& token) {
  if (auto r =
          execute(db,
                  "INSERT INTO accounts (username, token) VALUES (?, ?) ON CONFLICT(username) DO UPDATE SET "
                  "token=excluded.token",
                  {username, token});
      !r) {
    return r;
  }
  log::info(log::kLib, "Account added/updated: {}", log::escaped(username));
  return {};
}

Result<std::vector<Account>, std::string> load_accounts(SqliteDb& db) {
  // The column has SQLite's default binary collation, so order is by byte value: "Zed" comes
  // before "alice".
  auto rows = list_pairs(db, "SELECT username, token FROM accounts ORDER BY username");
  if (!rows) return err(std::move(rows).error());
  std::vector<Account> out;
  out.reserve(rows->size());
  for (auto& [u, t] : *rows) out.push_back(Account{std::move(u), std::move(t)});
  return out;
}

// Resolves the stored name to its row. A missing setting, an empty one and a name without a row in
// accounts all give an empty optional with success; errors are kept for a failed prepare or bind
// and for text that is not UTF-8.
Result<std::optional<Account>, std::string> get_active_account(SqliteDb& db) {
  const auto active = get_value_from_database(db, "active_account");
  if (!active || active->empty()) return std::optional<Account>{};
  auto st = db.prepare("SELECT username, token FROM accounts WHERE username = ?");
  if (!st) return err(st.error().to_string());
  if (auto r = st->bind_text(1, *active); !r) return err(r.error().to_string());
  // A failed step ends the lookup like the end of the rows: the answer is then "no active account".
  auto row = st->step();
  if (!row || !*row) return std::optional<Account>{};
  Account a{st->column_text(0).value_or(""), st->column_text(1).value_or("")};
  if (!is_valid_utf8(a.username) || !is_valid_utf8(a.token)) {
    return err(std::string("a stored value is not valid UTF-8"));
  }
  return std::optional<Account>{std::move(a)};
}

// The name is stored without looking it up in accounts. If it has no row, get_active_account
// answers that there is no active account.
Result<void, std::string> set_active_account(SqliteDb& db, const std::string& username) {
  if (auto r = save_variable_internal(db, "active_account", username); !r) return r;
  log::info(log::kLib, "Active account set to: {}", log::escaped(username));
  return {};
}

Result<void, std::string> remove_account(SqliteDb& db, const std::string& username) {
  if (auto r = execute(db, "DELETE FROM accounts WHERE username = ?", {username}); !r) return r;
  if (auto r = execute(db, "DELETE FROM account_aliases WHERE username = ?", {username}); !r) return r;
  // Only the active account's removal clears the setting; removing another one leaves the
  // selection alone. The empty text written here is what get_active_account reads as none.
  if (get_value_from_database(db, "active_account").value_or("") == username) {
    if (auto r = save_variable_internal(db, "active_account", ""); !r) return r;
  }
  log::info(log::kLib, "Account removed: {}", log::escaped(username));
  return {};
}

// Compare and swap on the token. With "t1" stored, a renewal from "t1" to "t2" changes one row and
// answers true; a second renewal from "t1" then matches no row and answers false, leaving "t2" in
// place. False is also the answer for an unknown username.
Result<bool, std::string> rotate_account_token(SqliteDb& db, const std::string& username,
                                               const std::string& previous_token, const std::string& token) {
  // One conditional statement: of two renewals from the same stored token only the first can match.
  if (!execute(db, "UPDATE accounts SET token = ? WHERE username = ? AND token = ?",
               {token, username, previous_token})) {
    return err(std::string(kRotateTokenError));
  }
  // Must follow the UPDATE directly, because SQLite's count belongs to the latest completed change
  // on this connection.
  return db.changes() == 1;
}

Result<std::vector<AliasPair>, std::string> load_aliases(SqliteDb& db) {
  // No ORDER BY, so callers must not rely on the order of the pairs.
  return list_pairs(db, "SELECT username, alias FROM account_aliases");
}

Result<void, std::string> set_alias(SqliteDb& db, const std::string& username, const std::string& alias) {
  // The view points into alias, which outlives the statement run below. "  Bob " is stored as
  // "Bob", while an alias of white space alone trims to nothing and deletes the row, so no empty
  // alias is written here.
  const std::string_view trimmed = trim_unicode_whitespace(alias);
  if (trimmed.empty()) return execute(db, "DELETE FROM account_aliases WHERE username = ?", {username});
  return execute(
      db,
      "INSERT INTO account_aliases (username, alias) VALUES (?, ?) ON CONFLICT(username) DO UPDATE SET "
      "alias=excluded.alias",
      {username, trimmed});
}

}  // namespace on_db

Result<void, std::string> add_account(const std::string& username, const std::string& token) {
  return with_launcher_db([&](SqliteDb& db) { return on_db::add_account(db, username, token); });
}
Result<std::vector<Account>, std::string> load_accounts() {
  return with_launcher_db([&](SqliteDb& db) { return on_db::load_accounts(db); });
}
Result<std::optional<Account>, std::string> get_active_account() {
  return with_launcher_db([&](SqliteDb& db) { return on_db::get_active_account(db); });
}
Result<void, std::string> set_active_account(const std::string& username) {
  return with_launcher_db([&](SqliteDb& db) { return on_db::set_active_account(db, username); });
}
Result<void, std::string> remove_account(const std::string& username) {
  return with_launcher_db([&](SqliteDb& db) { return on_db::remove_account(db, username); });
}
Result<bool, std::string> rotate_account_token(const std::string& username, const std::string& previous_token,
                                               const std::string& token) {
  // Opened by hand instead of through with_launcher_db, so that a failed open gives the same fixed
  // error text as a failed update.
  auto db = open_launcher_db();
  if (!db) return err(std::string(kRotateTokenError));
  return on_db::rotate_account_token(*db, username, previous_token, token);
}
Result<std::vector<AliasPair>, std::string> load_aliases() {
  return with_launcher_db([&](SqliteDb& db) { return on_db::load_aliases(db); });
}
Result<void, std::string> set_alias(const std::string& username, const std::string& alias) {
  return with_launcher_db([&](SqliteDb& db) { return on_db::set_alias(db, username, alias); });
}

}  // namespace dhv::accounts
