#include "patch/folder_clearing.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "e2e_support.hpp"
#include "support/fake_app.hpp"

namespace dhv::patch {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::TempDir;

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p) << text;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct Case {
  const char* name;
  std::function<void(const fs::path& game, const fs::path& outside)> setup;
  std::vector<std::string> previous = {};  // the manifest last applied
  std::vector<std::string> manifest = {};
  std::size_t cleared = 0;
  // Relative to the game directory, or to outside when "@"-prefixed.
  std::vector<std::string> gone = {};
  std::vector<std::string> kept = {};
  std::vector<std::pair<std::string, std::string>> moved = {};  // what now holds what bytes
  std::string moved_from = {};  // the entry moved aside, when its aside name is a shortened one
};

std::vector<FileSpec> specs(const std::vector<std::string>& paths) {
  std::vector<FileSpec> files;
  for (const auto& p : paths) files.push_back(FileSpec{p, "", {}});
  return files;
}

// Sets the case up in `game` and `outside`, clears, and checks the count and what is gone, kept and moved.
void clear_and_check(const Case& c, const fs::path& game, const fs::path& outside) {
  c.setup(game, outside);
  EXPECT_EQ(clear_blocking_entries(specs(c.manifest), specs(c.previous), game.string()), c.cleared);
  auto present = [&](const std::string& rel) {  // the entry itself, a link not followed
    fs::path p = rel[0] == '@' ? outside / rel.substr(1) : game / rel;
    return fs::symlink_status(p).type() != fs::file_type::not_found;
  };
  for (const auto& rel : c.gone) EXPECT_FALSE(present(rel)) << rel;
  for (const auto& rel : c.kept) EXPECT_TRUE(present(rel)) << rel;
  for (const auto& [rel, bytes] : c.moved) EXPECT_EQ(read_file(game / rel), bytes) << rel;
}

// What stands in the way of a manifest path goes when the manifest last applied accounts for it; anything
// else of the player's is moved aside whole, byte for byte. What belongs to the engine, lies behind a link,
// or is a folder the manifest itself needs, stays.
TEST(FolderClearing, EntriesBlockingManifestPathsAreClearedOrMovedAside) {
  // Names of the longest lengths a folder takes, whose aside name cannot simply have the suffix added.
  const std::string l246(246, 'n'), l248 = std::string(246, 'm') + "\xc3\xa9", l250(250, 'f');
  auto screenshots = [](auto& g, auto&) {
    fs::create_directories(g / "screenshots/2024");
    write_file(g / "screenshots/readme.txt", "old game file");
    write_file(g / "screenshots/2024/me.png", "picture");
  };
  const Case cases[] = {
      {.name = "old game file in a folder's place",
       .setup = [](auto& g, auto&) { write_file(g / "a", "x"); },
       .previous = {"a"},
       .manifest = {"a/b/c"},
       .cleared = 1,
       .gone = {"a"}},
      {.name = "player's file in a folder's place",
       .setup = [](auto& g, auto&) { write_file(g / "a", "mine"); },
       .previous = {},
       .manifest = {"a/b/c"},
       .cleared = 1,
       .gone = {"a"},
       .moved = {{"a.dhv_moved", "mine"}}},
      {.name = "dangling link in a folder's place: the link itself is moved",
       .setup = [](auto& g, auto&) { fs::create_symlink(g / "missing", g / "a"); },
       .previous = {},
       .manifest = {"a/b"},
       .cleared = 1,
       .gone = {"a"},
       .kept = {"a.dhv_moved"}},
      {.name = "old game folder in a file's place",
       .setup =
           [](auto& g, auto&) {
             fs::create_directories(g / "a/x");
             write_file(g / "a/x/y", "1");
           },
       .previous = {"a/x/y"},
       .manifest = {"a", "other"},
       .cleared = 1,
       .gone = {"a"}},
      {.name = "player's pictures in a folder in a file's place: only the old game file goes",
       .setup = screenshots,
       .previous = {"screenshots/readme.txt"},
       .manifest = {"screenshots"},
       .cleared = 1,
       .gone = {"screenshots", "screenshots.dhv_moved/readme.txt"},
       .moved = {{"screenshots.dhv_moved/2024/me.png", "picture"}}},
      {.name = "folder the manifest also needs",
       .setup = [](auto& g, auto&) { fs::create_directories(g / "a/c"); },
       .previous = {},
       .manifest = {"a", "a/c/d"},
       .cleared = 0,
       .kept = {"a/c"}},
      {.name = "a link to a folder serves as one and nothing below it is cleared",
       .setup =
           [](auto& g, auto& o) {
             fs::create_directories(o / "b");
             fs::create_directory_symlink(o, g / "a");
           },
       .previous = {"a/b"},
       .manifest = {"a/b"},
       .cleared = 0,
       .kept = {"a", "@b"}},
      {.name = "the engine's own entries",
       .setup =
           [](auto& g, auto&) {
             write_file(g / "game.db", "db");
             write_file(g / "game.db-journal", "j");
             fs::create_directories(g / ".bundles");
             write_file(g / ".dhv_patch_incomplete", "");
           },
       .previous = {},
       .manifest = {"game.db/x", "game.db-journal/x", ".bundles", ".dhv_patch_incomplete/y"},
       .cleared = 0,
       .kept = {"game.db", "game.db-journal", ".bundles", ".dhv_patch_incomplete"}},
      {.name = "player's folder of a 250-byte name where a file belongs",
       .setup =
           [&](auto& g, auto&) {
             fs::create_directories(g / l250);
             write_file(g / l250 / "save.dat", "mine");
           },
       .previous = {},
       .manifest = {l250},
       .cleared = 1,
       .gone = {l250},
       .moved = {{name_with_suffix(l250, ".dhv_moved") + "/save.dat", "mine"}},
       .moved_from = l250},
      {.name = "player's 246-byte file where a folder belongs",
       .setup = [&](auto& g, auto&) { write_file(g / l246, "mine"); },
       .previous = {},
       .manifest = {l246 + "/x"},
       .cleared = 1,
       .gone = {l246},
       .moved = {{name_with_suffix(l246, ".dhv_moved"), "mine"}},
       .moved_from = l246},
      {.name = "old game folder of 248 bytes holding the game's log becomes a file; the aside name is taken",
       .setup =
           [&](auto& g, auto&) {
             fs::create_directories(g / l248);
             write_file(g / l248 / "x", "old game file");
             write_file(g / l248 / "game.log", "log");
             write_file(g / name_with_suffix(l248, ".dhv_moved"), "older");
           },
       .previous = {l248 + "/x"},
       .manifest = {l248},
       .cleared = 1,
       .gone = {l248, name_with_suffix(l248, ".dhv_moved.1") + "/x"},
       .moved = {{name_with_suffix(l248, ".dhv_moved"), "older"},
                 {name_with_suffix(l248, ".dhv_moved.1") + "/game.log", "log"}},
       .moved_from = l248},
      {.name = "files in place",
       .setup =
           [](auto& g, auto&) {
             fs::create_directories(g / "a");
             write_file(g / "a/b", "1");
           },
       .previous = {"a/b"},
       .manifest = {"a/b", "new/c"},
       .cleared = 0,
       .kept = {"a/b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir game, outside;
    LogCapture logs;
    clear_and_check(c, game.path(), outside.path());
    if (c.moved.empty()) continue;
    // The one Warn line names the entry and its aside name: the first free one, ".1" where the plain one
    // already held something.
    const std::string& last = c.moved.back().first;
    const std::string from =
        (game / (c.moved_from.empty() ? last.substr(0, last.find(".dhv_moved")) : c.moved_from)).string();
    const std::string aside = name_with_suffix(from, c.moved.size() > 1 ? ".dhv_moved.1" : ".dhv_moved");
    EXPECT_EQ(logs.count(log::Level::Warn, "Moved " + from + " aside to " + aside + ": "), 1u);
  }
}

// Aside names already taken, by earlier leftovers or by a path of the new manifest itself, are passed over:
// the entry goes to the first number free of both, and nothing that stood there before is touched.
TEST(FolderClearing, AsideNameSkipsTakenNamesAndTheManifestsOwnPaths) {
  TempDir game, outside;
  LogCapture logs;
  clear_and_check(
      {.name = "the aside name is taken: the next number",
       .setup =
           [](auto& g, auto&) {
             write_file(g / "a", "mine");
             write_file(g / "a.dhv_moved", "older");
             write_file(g / "a.dhv_moved.1", "oldest");
           },
       .previous = {},
       .manifest = {"a/b", "a.dhv_moved.2"},
       .cleared = 1,
       .gone = {"a"},
       .moved = {{"a.dhv_moved", "older"}, {"a.dhv_moved.1", "oldest"}, {"a.dhv_moved.3", "mine"}}},
      game.path(), outside.path());
  const std::string from = (game / "a").string();
  EXPECT_EQ(logs.count(log::Level::Warn, "Moved " + from + " aside to " + from + ".dhv_moved.3: "), 1u);
}

}  // namespace
}  // namespace dhv::patch
