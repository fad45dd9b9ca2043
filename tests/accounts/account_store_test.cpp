// The local account store: the one-time move of legacy settings, aliases, the active account, token rotation
// as a compare-and-swap, and storage failures reported instead of lost.
#include "accounts/account_store.hpp"

#include <gtest/gtest.h>

#include "core/database.hpp"
#include "core/paths.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"

namespace dhv::accounts {
namespace {

// Runs the account functions against a fresh SQLite file in a temporary folder for each test. Most
// tests create the accounts table with ensure_accounts_table, change rows through the on_db
// functions and then read back both the listing and the raw settings. The last test leaves the
// fixture and uses the functions that take no connection, which depend on the process-wide install
// directory being set first.
class AccountStore : public ::testing::Test {
 protected:
  void SetUp() override {
    db = std::make_unique<SqliteDb>(SqliteDb::open(dir / "launcher.db").value());
    // The accounts table is left out on purpose: ensure_accounts_table has to create it, and the
    // storage failure test needs it to be missing.
    ASSERT_TRUE(db->exec(
        "CREATE TABLE IF NOT EXISTS settings (variable TEXT PRIMARY KEY, value TEXT);"
        "CREATE TABLE IF NOT EXISTS game_versions (slug TEXT PRIMARY KEY, version TEXT);"
        "CREATE TABLE IF NOT EXISTS account_aliases (username TEXT PRIMARY KEY, alias TEXT NOT NULL);"));
  }
  // Writes with plain SQL, so legacy or odd settings can be planted without the code under test. A
  // failed ASSERT leaves this helper only, and the calling test carries on.
  void set(const char* variable, const char* value) {
    auto st = db->prepare("INSERT OR REPLACE INTO settings (variable, value) VALUES (?, ?)").value();
    ASSERT_TRUE(st.bind_text(1, variable));
    ASSERT_TRUE(st.bind_text(2, value));
    ASSERT_TRUE(st.step());
  }
  // A missing row gives nullopt and a stored empty value gives "", a difference that several tests
  // rely on.
  std::optional<std::string> setting(const char* variable) {
    auto st = db->prepare("SELECT value FROM settings WHERE variable = ?").value();
    EXPECT_TRUE(st.bind_text(1, variable));
    return st.step().value() ? st.column_text(0) : std::nullopt;
  }
  // For listings that should succeed. Tests of a failing listing call on_db::load_accounts
  // themselves.
  std::vector<Account> accounts() { return on_db::load_accounts(*db).value(); }

  // Declared before db, so the connection is destroyed first and the folder after it.
  test::TempDir dir;
  std::unique_ptr<SqliteDb> db;
};

TEST_F(AccountStore, LegacyAccountMovesOnceIntoTheTable) {
  set("username", "alice");
  set("token", "legacy-token");
  // Capturing starts just before the move, so the comparison below also proves that nothing else
  // is logged, the token included.
  test::LogCapture capture;
  ASSERT_TRUE(ensure_accounts_table(*db));
  EXPECT_EQ(capture.take_messages(),
            (std::vector<std::string>{"Migrating old account 'alice' to accounts table"}));
  EXPECT_EQ(accounts(), (std::vector<Account>{{"alice", "legacy-token"}}));
  EXPECT_EQ(setting("active_account"), "alice");
  EXPECT_EQ(setting("username"), std::nullopt);
  EXPECT_EQ(setting("token"), std::nullopt);
  // The legacy settings are gone by now, so a second run finds nothing to move and leaves the row
  // as it is.
  ASSERT_TRUE(ensure_accounts_table(*db));
  EXPECT_EQ(accounts(), (std::vector<Account>{{"alice", "legacy-token"}}));
}

TEST_F(AccountStore, LegacyMoveKeepsAnExistingRowsToken) {
  ASSERT_TRUE(ensure_accounts_table(*db));
  // The row exists before the legacy settings appear. The move must not put the older token over
  // "newer", yet it still clears the settings and makes alice active in place of bob.
  ASSERT_TRUE(on_db::add_account(*db, "alice", "newer"));
  set("username", "alice");
  set("token", "legacy-token");
  set("active_account", "bob");
  ASSERT_TRUE(ensure_accounts_table(*db));
  EXPECT_EQ(accounts(), (std::vector<Account>{{"alice", "newer"}}));
  EXPECT_EQ(setting("active_account"), "alice");
  EXPECT_EQ(setting("token"), std::nullopt);
}

TEST_F(AccountStore, IncompleteLegacySettingsStay) {
  const std::pair<const char*, const char*> cases[] = {
      {"alice", nullptr}, {"alice", ""}, {nullptr, "t"}, {"", "t"}};
  // A nullptr stands for a missing setting and "" for one stored empty. Either makes the pair
  // incomplete.
  for (const auto& [user, token] : cases) {
    // The rows share one database, so each starts with no settings and no accounts table.
    ASSERT_TRUE(db->exec("DELETE FROM settings; DROP TABLE IF EXISTS accounts;"));
    if (user) set("username", user);
    if (token) set("token", token);
    ASSERT_TRUE(ensure_accounts_table(*db));
    EXPECT_TRUE(accounts().empty());
    // What was stored must remain exactly. For {"alice", ""} the username stays "alice", the token
    // stays "" rather than vanishing, and no active account is set.
    EXPECT_EQ(setting("username"), user ? std::optional<std::string>(user) : std::nullopt);
    EXPECT_EQ(setting("token"), token ? std::optional<std::string>(token) : std::nullopt);
    EXPECT_EQ(setting("active_account"), std::nullopt);
  }
}

TEST_F(AccountStore, AddLoadAndActive) {
  ASSERT_TRUE(ensure_accounts_table(*db));
  ASSERT_TRUE(on_db::add_account(*db, "bob", "t1"));
  ASSERT_TRUE(on_db::set_alias(*db, "bob", "Bobby"));
  // Adding bob again replaces t1 with t2 in the same row. The alias set in between must survive,
  // which the load_aliases check confirms.
  ASSERT_TRUE(on_db::add_account(*db, "bob", "t2"));
  ASSERT_TRUE(on_db::add_account(*db, "Zed", ""));
  ASSERT_TRUE(on_db::add_account(*db, "alice", "ta"));
  // The order is by byte value, not by insertion or dictionary: 'Z' (0x5A) comes before 'a'
  // (0x61).
  EXPECT_EQ(accounts(), (std::vector<Account>{{"Zed", ""}, {"alice", "ta"}, {"bob", "t2"}}));
  EXPECT_EQ(on_db::load_aliases(*db).value(), (std::vector<AliasPair>{{"bob", "Bobby"}}));
  EXPECT_EQ(
      dump_json(to_json(accounts())),
      R"([{"username":"Zed","token":""},{"username":"alice","token":"ta"},{"username":"bob","token":"t2"}])");

  EXPECT_EQ(on_db::get_active_account(*db).value(), std::nullopt);  // setting absent
  set("active_account", "");
  EXPECT_EQ(on_db::get_active_account(*db).value(), std::nullopt);
  ASSERT_TRUE(on_db::set_active_account(*db, "ghost"));  // not checked against the table
  // The setting names an account that has no row, which reads as no active account and not as an
  // error.
  EXPECT_EQ(on_db::get_active_account(*db).value(), std::nullopt);
  ASSERT_TRUE(on_db::set_active_account(*db, "bob"));
  EXPECT_EQ(on_db::get_active_account(*db).value(), (Account{"bob", "t2"}));
  EXPECT_EQ(dump_json(to_json(on_db::get_active_account(*db).value())), R"({"username":"bob","token":"t2"})");
}

TEST_F(AccountStore, RemoveTakesAliasAndClearsOnlyItsOwnActiveSetting) {
  ASSERT_TRUE(ensure_accounts_table(*db));
  ASSERT_TRUE(on_db::add_account(*db, "alice", "a"));
  ASSERT_TRUE(on_db::add_account(*db, "bob", "b"));
  ASSERT_TRUE(on_db::set_alias(*db, "alice", "Main"));
  ASSERT_TRUE(on_db::set_active_account(*db, "alice"));
  // Bob is not the active account, so removing him must leave the setting at alice.
  ASSERT_TRUE(on_db::remove_account(*db, "bob"));
  EXPECT_EQ(setting("active_account"), "alice");
  ASSERT_TRUE(on_db::remove_account(*db, "alice"));
  EXPECT_TRUE(accounts().empty());
  EXPECT_TRUE(on_db::load_aliases(*db).value().empty());
  // Removing the active account stores an empty text and keeps the settings row, so this is "" and
  // not nullopt.
  EXPECT_EQ(setting("active_account"), "");

  ASSERT_TRUE(db->exec("DELETE FROM settings;"));
  ASSERT_TRUE(on_db::remove_account(*db, ""));  // absent setting counts as the empty text
  // The removal wrote a row where none existed, because the absent setting matched the empty
  // username.
  EXPECT_EQ(setting("active_account"), "");
}

TEST_F(AccountStore, RotateIsACompareAndSwap) {
  ASSERT_TRUE(ensure_accounts_table(*db));
  ASSERT_TRUE(on_db::add_account(*db, "alice", "old"));
  EXPECT_EQ(on_db::rotate_account_token(*db, "alice", "old", "new").value(), true);
  // The first call already stored "new", so expecting "old" matches no row. That is reported as
  // false, a successful call that changed nothing, and "newer" is not written.
  EXPECT_EQ(on_db::rotate_account_token(*db, "alice", "old", "newer").value(), false);
  EXPECT_EQ(on_db::rotate_account_token(*db, "nobody", "old", "x").value(), false);
  EXPECT_EQ(on_db::rotate_account_token(*db, "alice", "new", "new").value(),
            true);  // same token still counts
  EXPECT_EQ(accounts(), (std::vector<Account>{{"alice", "new"}}));
  // Without the table the update cannot run at all, which must be told apart from a mismatch: an
  // error with a fixed text instead of false.
  ASSERT_TRUE(db->exec("DROP TABLE accounts;"));
  auto failed = on_db::rotate_account_token(*db, "alice", "new", "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kRotateTokenError);
}

TEST_F(AccountStore, AliasesTrimAndDelete) {
  ASSERT_TRUE(on_db::set_alias(*db, "nobody", " \u00a0Main\t"));  // no account needed
  EXPECT_EQ(on_db::load_aliases(*db).value(), (std::vector<AliasPair>{{"nobody", "Main"}}));
  EXPECT_EQ(dump_json(to_json(on_db::load_aliases(*db).value())), R"([["nobody","Main"]])");
  // Blank text trims to nothing, and an empty alias deletes the row just as "" does below.
  ASSERT_TRUE(on_db::set_alias(*db, "nobody", "  "));
  EXPECT_TRUE(on_db::load_aliases(*db).value().empty());
  ASSERT_TRUE(on_db::set_alias(*db, "x", "A"));
  ASSERT_TRUE(on_db::set_alias(*db, "x", ""));
  EXPECT_TRUE(on_db::load_aliases(*db).value().empty());
}

TEST_F(AccountStore, NullAndBadTextInListedRows) {
  ASSERT_TRUE(ensure_accounts_table(*db));
  ASSERT_TRUE(db->exec("INSERT INTO accounts (username, token) VALUES (NULL, 't');"));
  // A NULL username is listed as empty text and does not fail the listing.
  EXPECT_EQ(accounts(), (std::vector<Account>{{"", "t"}}));
  ASSERT_TRUE(db->exec("INSERT INTO accounts (username, token) VALUES ('u', CAST(x'ff' AS TEXT));"));
  // The byte 0xff is not valid UTF-8. One such row fails the whole listing, so the readable row is
  // not returned either.
  EXPECT_FALSE(on_db::load_accounts(*db));
}

TEST_F(AccountStore, TextsWithNulBytesArriveWholeEverywhere) {
  using namespace std::string_literals;
  ASSERT_TRUE(ensure_accounts_table(*db));
  // The s suffix keeps the full length: "al\0ice" is 6 bytes, where a plain C string would end
  // after "al".
  const std::string user = "al\0ice"s, token = "tok\0en"s, alias = "Ma\0in"s;
  ASSERT_TRUE(on_db::add_account(*db, user, token));
  ASSERT_TRUE(on_db::set_alias(*db, user, alias));
  ASSERT_TRUE(on_db::set_active_account(*db, user));

  EXPECT_EQ(accounts(), (std::vector<Account>{{user, token}}));
  EXPECT_EQ(on_db::load_aliases(*db).value(), (std::vector<AliasPair>{{user, alias}}));
  EXPECT_EQ(on_db::get_active_account(*db).value(), (Account{user, token}));
  // The listed token is the stored one, so rotating with it succeeds.
  const Account listed = accounts().at(0);
  // Rotation compares the whole token. Had the listing cut it to "tok", the comparison would miss
  // and this would be false.
  EXPECT_EQ(on_db::rotate_account_token(*db, listed.username, listed.token, "next").value(), true);
  EXPECT_EQ(accounts(), (std::vector<Account>{{user, "next"}}));
}

TEST_F(AccountStore, StorageFailuresAreErrors) {
  // No accounts table: the listing and the writes fail with the database's text, the lookup quietly.
  EXPECT_FALSE(on_db::load_accounts(*db));
  EXPECT_FALSE(on_db::add_account(*db, "a", "b"));
  set("active_account", "a");
  EXPECT_FALSE(on_db::get_active_account(*db));  // preparing fails: no such table
  // Dropped last, because the lookup above must read active_account before it can reach the
  // missing accounts table.
  ASSERT_TRUE(db->exec("DROP TABLE settings;"));
  EXPECT_FALSE(on_db::set_active_account(*db, "a"));
}

TEST(AccountStoreCommands, OpenLauncherDbOfTheInstallDirectory) {
  // The directory is shared by the whole process, so an earlier test may have set it.
  core::testing_only::reset_app_data_dir();
  EXPECT_EQ(add_account("a", "t").error(), core::kAppDataDirNotInitialized);
  // Rotation reports its own fixed error even here, where add_account passes on the reason.
  EXPECT_EQ(rotate_account_token("a", "t", "u").error(), kRotateTokenError);

  test::TempDir tmp;
  test::FakeApp app;
  app.exe = tmp / "dhv_launcher";
  // Called for its side effect: it fixes the install directory from the program's path, and the
  // commands below find launcher.db through it.
  ASSERT_TRUE(core::get_install_dir(app));
  {
    // The block closes this connection before the commands open their own.
    auto db = core::open_launcher_db().value();
    ASSERT_TRUE(core::create_launcher_tables(db));
    ASSERT_TRUE(ensure_accounts_table(db));
  }
  test::LogCapture capture;
  ASSERT_TRUE(add_account("alice", "t1"));
  ASSERT_TRUE(set_active_account("alice"));
  EXPECT_EQ(rotate_account_token("alice", "t1", "t2").value(), true);
  ASSERT_TRUE(set_alias("alice", " Main "));
  EXPECT_EQ(get_active_account().value(), (Account{"alice", "t2"}));
  EXPECT_EQ(load_accounts().value(), (std::vector<Account>{{"alice", "t2"}}));
  EXPECT_EQ(load_aliases().value(), (std::vector<AliasPair>{{"alice", "Main"}}));
  ASSERT_TRUE(remove_account("alice"));
  EXPECT_EQ(get_active_account().value(), std::nullopt);
  // Usernames only: no token, no alias.
  EXPECT_EQ(capture.take_messages(),
            (std::vector<std::string>{"Account added/updated: alice", "Active account set to: alice",
                                      "Account removed: alice"}));
  // The temporary folder is about to go, so later tests must not inherit its path.
  core::testing_only::reset_app_data_dir();
}

}  // namespace
}  // namespace dhv::accounts
