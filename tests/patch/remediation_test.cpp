// Removing and renaming game files when something is in the way (busy files, missing rights, blocking
// entries), and the purge that spares the engine's own entries.
#include "patch/remediation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <functional>

#include "e2e_support.hpp"
#include "support/fake_app.hpp"

namespace dhv::patch {
namespace {

using core::PatchError;
using std::chrono::milliseconds;
using test::LogCapture;
using test::TempDir;

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p) << text;
}

// Scripted attempts: each call pops the next error code (empty = success).
struct Script {
  explicit Script(std::initializer_list<std::error_code> r) : results(r) {}
  std::deque<std::error_code> results;
  std::vector<milliseconds> pauses;
  int fixes = 0;
  std::error_code fix_result;
  int attempts = 0;

  detail::RemedyOps ops() {
    return {[this] {
              ++attempts;
              auto ec = results.front();
              results.pop_front();
              return ec;
            },
            [this](milliseconds ms) { pauses.push_back(ms); },
            [this](const std::string&) {
              ++fixes;
              return fix_result;
            }};
  }
};

std::error_code errc(std::errc e) {
  return std::make_error_code(e);
}

TEST(Remediation, BusyFileRetriedOnScheduleUntilItClears) {
  LogCapture logs;
  Script s{errc(std::errc::device_or_resource_busy),
           errc(std::errc::device_or_resource_busy),
           errc(std::errc::device_or_resource_busy),
           {}};
  auto r = detail::run_with_remediation(detail::RemedyKind::Remove, "/g/a.bin", s.ops());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(s.pauses, (std::vector<milliseconds>{milliseconds(200), milliseconds(500), milliseconds(1200)}));
  EXPECT_TRUE(test::e2e::logged(logs, "File lock on /g/a.bin cleared after retry #3 (1200ms)"));
}

TEST(Remediation, BusyFileThatStaysBusyReportsLastFailure) {
  Script s{errc(std::errc::device_or_resource_busy), errc(std::errc::device_or_resource_busy),
           errc(std::errc::device_or_resource_busy), errc(std::errc::no_space_on_device)};
  auto r = detail::run_with_remediation(detail::RemedyKind::Rename, "/g/dst", s.ops());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), PatchError::Kind::DiskFull);
  EXPECT_EQ(r.error().op(), core::IoOperation::Rename);
  EXPECT_EQ(s.attempts, 4);
}

TEST(Remediation, PermissionRemedyOutcomeDiffersBetweenRemoveAndRename) {
  // Remove surfaces the second failure, rename the first.
  for (auto kind : {detail::RemedyKind::Remove, detail::RemedyKind::Rename}) {
    Script s{errc(std::errc::permission_denied), errc(std::errc::read_only_file_system)};
    auto r = detail::run_with_remediation(kind, "/g/f", s.ops());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(s.fixes, 1);
    EXPECT_EQ(r.error().kind(), kind == detail::RemedyKind::Remove ? PatchError::Kind::ReadOnlyFilesystem
                                                                   : PatchError::Kind::PermissionDenied);
  }
}

TEST(Remediation, FailedPermissionRemedyIsLoggedOnlyByRemove) {
  for (auto kind : {detail::RemedyKind::Remove, detail::RemedyKind::Rename}) {
    LogCapture logs;
    Script s{errc(std::errc::permission_denied)};
    s.fix_result = errc(std::errc::operation_not_supported);
    auto r = detail::run_with_remediation(kind, "/g/f", s.ops());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), PatchError::Kind::PermissionDenied);
    EXPECT_EQ(test::e2e::logged(logs, "Read-only clear failed on /g/f"), kind == detail::RemedyKind::Remove);
    EXPECT_EQ(s.attempts, 1);
  }
}

TEST(Remediation, PermissionRemedySuccessLogsAndReturnsOk) {
  LogCapture logs;
  Script s{errc(std::errc::permission_denied), {}};
  ASSERT_TRUE(detail::run_with_remediation(detail::RemedyKind::Rename, "/g/f", s.ops()).ok());
  EXPECT_TRUE(test::e2e::logged(logs, "Cleared read-only on /g/f and renamed successfully"));
}

TEST(Remediation, MissingFileFailsAtOnceWithoutRetry) {
  TempDir dir;
  auto start = std::chrono::steady_clock::now();
  auto r = remove_with_remediation((dir / "nope").string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), PatchError::Kind::NotFound);
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(150));
}

TEST(Remediation, RenameReplacesExistingTargetAndNamesDestinationOnError) {
  TempDir dir;
  write_file(dir / "a.dhv_tmp", "new");
  write_file(dir / "a", "old");
  ASSERT_TRUE(rename_with_remediation((dir / "a.dhv_tmp").string(), (dir / "a").string()).ok());
  std::ifstream in(dir / "a");
  std::string s;
  in >> s;
  EXPECT_EQ(s, "new");
  auto r = rename_with_remediation((dir / "missing").string(), (dir / "dest").string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().path(), dir / "dest");
}

TEST(Remediation, OwnerWriteRemedyAddsBitAndNeverFollowsLinks) {
  TempDir dir;
  write_file(dir / "ro", "x");
  ::chmod((dir / "ro").c_str(), 0444);
  ASSERT_FALSE(detail::add_owner_write((dir / "ro").string()));
  struct stat st {};
  ::stat((dir / "ro").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A link pointing outside must leave its target alone.
  TempDir outside;
  write_file(outside / "victim", "x");
  ::chmod((outside / "victim").c_str(), 0444);
  std::filesystem::create_symlink(outside / "victim", dir / "link");
  EXPECT_TRUE(detail::add_owner_write((dir / "link").string()));
  ::stat((outside / "victim").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
}

TEST(Remediation, PurgeIsQuietForMissingAndWarnsForDirectories) {
  TempDir dir;
  LogCapture logs;
  ensure_purge_file((dir / "missing").string());
  EXPECT_FALSE(test::e2e::logged(logs, "Failed to purge"));
  std::filesystem::create_directory(dir / "sub");
  ensure_purge_file((dir / "sub").string());
  EXPECT_TRUE(test::e2e::logged(logs, "Failed to purge file"));

  write_file(dir / "x", "1");
  std::filesystem::create_directory(dir / "d");
  write_file(dir / "d" / "y", "1");
  ensure_purge_files({"x", "d/y", "gone"}, dir.path().string());
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
  EXPECT_FALSE(std::filesystem::exists(dir / "d" / "y"));
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// What stands in the way of a manifest path goes when the manifest last applied accounts for it; anything
// else of the player's is moved aside whole, byte for byte. What belongs to the engine, lies behind a link,
// or is a folder the manifest itself needs, stays.
TEST(Remediation, EntriesBlockingManifestPathsAreClearedOrMovedAside) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const fs::path& game, const fs::path& outside)> setup;
    std::vector<std::string> previous;  // the manifest last applied
    std::vector<std::string> manifest;
    std::size_t cleared;
    std::vector<std::string> gone, kept;  // relative to the game directory, or to outside when "@"-prefixed
    std::vector<std::pair<std::string, std::string>> moved;  // what now holds what bytes
    std::string moved_from = {};  // the entry moved aside, when its aside name is a shortened one
  };
  // Names of the longest lengths a folder takes, whose aside name cannot simply have the suffix added.
  const std::string l246(246, 'n'), l248 = std::string(246, 'm') + "\xc3\xa9", l250(250, 'f');
  auto screenshots = [](auto& g, auto&) {
    fs::create_directories(g / "screenshots/2024");
    write_file(g / "screenshots/readme.txt", "old game file");
    write_file(g / "screenshots/2024/me.png", "picture");
  };
  const Case cases[] = {
      {"old game file in a folder's place",
       [](auto& g, auto&) { write_file(g / "a", "x"); },
       {"a"},
       {"a/b/c"},
       1,
       {"a"},
       {},
       {}},
      {"player's file in a folder's place",
       [](auto& g, auto&) { write_file(g / "a", "mine"); },
       {},
       {"a/b/c"},
       1,
       {"a"},
       {},
       {{"a.dhv_moved", "mine"}}},
      {"the aside name is taken: the next number",
       [](auto& g, auto&) {
         write_file(g / "a", "mine");
         write_file(g / "a.dhv_moved", "older");
         write_file(g / "a.dhv_moved.1", "oldest");
       },
       {},
       {"a/b", "a.dhv_moved.2"},
       1,
       {"a"},
       {},
       {{"a.dhv_moved", "older"}, {"a.dhv_moved.1", "oldest"}, {"a.dhv_moved.3", "mine"}}},
      {"dangling link in a folder's place: the link itself is moved",
       [](auto& g, auto&) { fs::create_symlink(g / "missing", g / "a"); },
       {},
       {"a/b"},
       1,
       {"a"},
       {"a.dhv_moved"},
       {}},
      {"old game folder in a file's place",
       [](auto& g, auto&) {
         fs::create_directories(g / "a/x");
         write_file(g / "a/x/y", "1");
       },
       {"a/x/y"},
       {"a", "other"},
       1,
       {"a"},
       {},
       {}},
      {"player's pictures in a folder in a file's place: only the old game file goes",
       screenshots,
       {"screenshots/readme.txt"},
       {"screenshots"},
       1,
       {"screenshots", "screenshots.dhv_moved/readme.txt"},
       {},
       {{"screenshots.dhv_moved/2024/me.png", "picture"}}},
      {"folder the manifest also needs",
       [](auto& g, auto&) { fs::create_directories(g / "a/c"); },
       {},
       {"a", "a/c/d"},
       0,
       {},
       {"a/c"},
       {}},
      {"a link to a folder serves as one and nothing below it is cleared",
       [](auto& g, auto& o) {
         fs::create_directories(o / "b");
         fs::create_directory_symlink(o, g / "a");
       },
       {"a/b"},
       {"a/b"},
       0,
       {},
       {"a", "@b"},
       {}},
      {"the engine's own entries",
       [](auto& g, auto&) {
         write_file(g / "game.db", "db");
         write_file(g / "game.db-journal", "j");
         fs::create_directories(g / ".bundles");
         write_file(g / ".dhv_patch_incomplete", "");
       },
       {},
       {"game.db/x", "game.db-journal/x", ".bundles", ".dhv_patch_incomplete/y"},
       0,
       {},
       {"game.db", "game.db-journal", ".bundles", ".dhv_patch_incomplete"},
       {}},
      {"player's folder of a 250-byte name where a file belongs",
       [&](auto& g, auto&) {
         fs::create_directories(g / l250);
         write_file(g / l250 / "save.dat", "mine");
       },
       {},
       {l250},
       1,
       {l250},
       {},
       {{name_with_suffix(l250, ".dhv_moved") + "/save.dat", "mine"}},
       l250},
      {"player's 246-byte file where a folder belongs",
       [&](auto& g, auto&) { write_file(g / l246, "mine"); },
       {},
       {l246 + "/x"},
       1,
       {l246},
       {},
       {{name_with_suffix(l246, ".dhv_moved"), "mine"}},
       l246},
      {"old game folder of 248 bytes holding the game's log becomes a file; the aside name is taken",
       [&](auto& g, auto&) {
         fs::create_directories(g / l248);
         write_file(g / l248 / "x", "old game file");
         write_file(g / l248 / "game.log", "log");
         write_file(g / name_with_suffix(l248, ".dhv_moved"), "older");
       },
       {l248 + "/x"},
       {l248},
       1,
       {l248, name_with_suffix(l248, ".dhv_moved.1") + "/x"},
       {},
       {{name_with_suffix(l248, ".dhv_moved"), "older"},
        {name_with_suffix(l248, ".dhv_moved.1") + "/game.log", "log"}},
       l248},
      {"files in place",
       [](auto& g, auto&) {
         fs::create_directories(g / "a");
         write_file(g / "a/b", "1");
       },
       {"a/b"},
       {"a/b", "new/c"},
       0,
       {},
       {"a/b"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir game, outside;
    c.setup(game.path(), outside.path());
    auto specs = [](const std::vector<std::string>& paths) {
      std::vector<FileSpec> files;
      for (const auto& p : paths) files.push_back(FileSpec{p, "", {}});
      return files;
    };
    LogCapture logs;
    EXPECT_EQ(clear_blocking_entries(specs(c.manifest), specs(c.previous), game.path().string()), c.cleared);
    auto present = [&](const std::string& rel) {  // the entry itself, a link not followed
      fs::path p = rel[0] == '@' ? outside / rel.substr(1) : game / rel;
      return fs::symlink_status(p).type() != fs::file_type::not_found;
    };
    for (const auto& rel : c.gone) EXPECT_FALSE(present(rel)) << rel;
    for (const auto& rel : c.kept) EXPECT_TRUE(present(rel)) << rel;
    for (const auto& [rel, bytes] : c.moved) EXPECT_EQ(read_file(game / rel), bytes) << rel;
    if (!c.moved.empty() && c.name != std::string("the aside name is taken: the next number")) {
      const std::string& last = c.moved.back().first;
      const std::string from =
          (game / (c.moved_from.empty() ? last.substr(0, last.find(".dhv_moved")) : c.moved_from)).string();
      const std::string aside = name_with_suffix(from, c.moved.size() > 1 ? ".dhv_moved.1" : ".dhv_moved");
      EXPECT_EQ(logs.count(log::Level::Warn, "Moved " + from + " aside to " + aside + ": "), 1u);
    }
  }
}

// An old path that names the very file of a new path (a second name of it: on a folder that does not tell
// letter case apart, "Data.pak" is "data.pak") is never purged.
TEST(Remediation, PurgeKeepsAnEntryThatIsAFileOfTheNewManifest) {
  TempDir dir;
  write_file(dir / "data.pak", "new bytes");
  ASSERT_EQ(::link((dir / "data.pak").c_str(), (dir / "Data.pak").c_str()), 0);
  write_file(dir / "old.pak", "old");
  LogCapture logs;
  ensure_purge_files({"Data.pak", "old.pak"}, dir.path().string(), {FileSpec{"data.pak", "", {}}});
  EXPECT_EQ(read_file(dir / "Data.pak"), "new bytes");
  EXPECT_EQ(read_file(dir / "data.pak"), "new bytes");
  EXPECT_FALSE(std::filesystem::exists(dir / "old.pak"));
  EXPECT_EQ(
      logs.count(log::Level::Info, "Kept Data.pak: it is the same file as data.pak of the new manifest"), 1u);
}

// A folder that lists both spellings as entries of their own tells them apart: the old one goes. The
// engine's own entries never do, whatever an old manifest listed.
TEST(Remediation, PurgeByFoldedNameNeedsBothNamesListedAndSparesTheEnginesEntries) {
  TempDir dir;
  std::filesystem::create_directories(dir / "Data");
  write_file(dir / "Data/x.pak", "old");
  std::filesystem::create_directories(dir / "data");
  write_file(dir / "data/x.pak", "new");
  write_file(dir / "game.db", "db");
  write_file(dir / "Game.db-journal", "journal");
  ensure_purge_files({"Data/x.pak", "game.db", "Game.db-journal"}, dir.path().string(),
                     {FileSpec{"data/x.pak", "", {}}});
  EXPECT_FALSE(std::filesystem::exists(dir / "Data/x.pak"));
  EXPECT_EQ(read_file(dir / "data/x.pak"), "new");
  EXPECT_EQ(read_file(dir / "game.db"), "db");
  EXPECT_EQ(read_file(dir / "Game.db-journal"), "journal");
}

}  // namespace
}  // namespace dhv::patch
