// End to end: a real patch run against a loopback server in a temporary install directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <fstream>
#include <functional>
#include <optional>

#include "core/database.hpp"
#include "core/game_state.hpp"
#include "core/paths.hpp"
#include "patch/cancel_flag.hpp"
#include "patch/e2e_support.hpp"
#include "patch/patch_run.hpp"
#include "patch/source_urls.hpp"
#include "platform/fd.hpp"
#include "support/casefold_mount.hpp"
#include "support/fake_app.hpp"

namespace dhv::patch {
namespace {

namespace fs = std::filesystem;
using test::e2e::GameVersion;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string blob(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// A FakeApp that can act when a given event goes out, like a player pressing Cancel at that moment.
class HookApp : public test::FakeApp {
 public:
  void emit(std::string_view event, const OJson& payload) override {
    FakeApp::emit(event, payload);
    if (hook) hook(std::string(event), payload);
  }
  std::function<void(const std::string&, const OJson&)> hook;
};

std::string state_type(const OJson& payload) {
  return payload["type"].get<std::string>();
}

struct E2E : ::testing::Test {
  void SetUp() override {
    core::testing_only::reset_game_state();
    core::testing_only::reset_app_data_dir();
    app.exe = install / "dhv_launcher";
    fs::create_directories(install);
    ASSERT_TRUE(core::get_install_dir(app).ok());
    if (create_tables) {
      auto db = core::open_launcher_db();
      ASSERT_TRUE(db.ok());
      ASSERT_TRUE(core::create_launcher_tables(*db).ok());
    }
  }
  void TearDown() override { core::testing_only::reset_app_data_dir(); }

  // Plain http reaches only the loopback server, and only in local-server mode.
  PatchJob job(const std::string& version, bool validate = true, const std::string& slug = "dhv") {
    PatchJob j;
    j.manifest_url = server.manifest_url();
    j.chunks_url = server.chunks_url();
    j.slug = slug;
    j.version = version;
    j.validate = validate;
    j.local_server = true;
    return j;
  }
  Result<void, std::string> patch(const std::string& version, bool validate = true,
                                  const std::string& slug = "dhv") {
    app.clear();
    return patch_command(app, job(version, validate, slug));
  }
  std::optional<core::GameState> final_state() { return core::get_current_state(); }
  void expect_ready(const std::string& v) {
    auto s = final_state();
    ASSERT_TRUE(s);
    auto* r = std::get_if<core::state::Ready>(&*s);
    ASSERT_TRUE(r) << dump_json(core::to_json(*s));
    EXPECT_EQ(r->version, v);
  }
  void expect_state(const char* type) {
    auto s = final_state();
    ASSERT_TRUE(s);
    EXPECT_EQ(state_type(core::to_json(*s)), type) << dump_json(core::to_json(*s));
  }
  void expect_files(const GameVersion& v) {
    for (const auto& [path, content] : v.files) EXPECT_EQ(read_file(game / path), content) << path;
  }
  // The Processing states of the last run: no figure ever passes its total, and the last one shows both
  // stages complete.
  void expect_progress_within_totals() {
    std::vector<OJson> seen;
    for (const auto& e : app.events_named(core::kGameStateChanged)) {
      if (state_type(e.payload) == "Patching" && e.payload["data"]["phase"]["phase"] == "Processing")
        seen.push_back(e.payload["data"]["phase"]);
    }
    ASSERT_FALSE(seen.empty());
    struct Figure {
      const char *part, *current, *total;
    };
    for (const auto& f :
         {Figure{"download", "bytesCurrent", "bytesTotal"}, Figure{"assembly", "filesCurrent", "filesTotal"},
          Figure{"assembly", "bytesCurrent", "bytesTotal"}}) {
      auto current = [&](const OJson& ph) { return ph[f.part][f.current].get<std::uint64_t>(); };
      auto total = [&](const OJson& ph) { return ph[f.part][f.total].get<std::uint64_t>(); };
      for (const auto& ph : seen) EXPECT_LE(current(ph), total(ph)) << dump_json(ph);
      EXPECT_EQ(current(seen.back()), total(seen.back())) << dump_json(seen.back());
    }
  }
  // A folder that ignores case at install/ci over `backing`, checked to do so; null, with why, when this
  // machine cannot mount one.
  std::unique_ptr<test::CaseInsensitiveMount> case_insensitive_folder(const fs::path& backing,
                                                                      bool default_caching,
                                                                      std::string& why_not) {
    const fs::path dir = install / "ci";
    fs::create_directories(dir);
    auto mount = test::CaseInsensitiveMount::start(backing, dir, why_not, default_caching);
    if (mount) {
      write_file(dir / "Probe", "x");
      EXPECT_EQ(read_file(dir / "probe"), "x");  // the mount really ignores case
      fs::remove(dir / "Probe");
    }
    return mount;
  }
  void install_version(const GameVersion& v, const std::string& name, const std::string& slug = "dhv") {
    server.serve(v);
    ASSERT_TRUE(patch(name, true, slug).ok());
    expect_ready(name);
  }

  bool create_tables = true;
  test::TempDir tmp;
  fs::path install = tmp.path() / "install";
  fs::path game = install / "dhv";
  HookApp app;
  test::e2e::VersionServer server;
  GameVersion v1 = test::e2e::build_version({{"dhv.exe", blob(20000, 1)},
                                             {"data/a.pak", blob(50000, 2)},
                                             {"data/b.pak", blob(9000, 3)},
                                             {"old.txt", "dropped in the next version"},
                                             {"empty.dat", ""}});
};

// The job's two start-up inputs steer the run: local-server mode replaces the command's URLs, and the worker
// override sets the stages' and the validation's thread count.
TEST_F(E2E, TheJobsLocalServerSwitchAndWorkerOverrideSteerTheRun) {
  server.serve(v1);
  PatchJob j = job("1.0");
  j.manifest_url = "https://unused.invalid/manifest.json";
  j.chunks_url = "https://unused.invalid/chunks";
  j.patch_workers = 1;
  test::LogCapture logs;
  ASSERT_TRUE(patch_command(app, j).ok());
  expect_ready("1.0");
  expect_files(v1);
  EXPECT_TRUE(test::e2e::logged(
      logs, std::string("Local server mode enabled - using manifest from: ") + kLocalManifestUrl));
  EXPECT_TRUE(test::e2e::logged(logs, "Using override from --patch-workers=1 => 1 workers"));
}

TEST_F(E2E, FreshInstallRecordsEverything) {
  server.serve(v1);
  ASSERT_TRUE(patch("1.0").ok());
  expect_ready("1.0");
  expect_files(v1);
  EXPECT_EQ(core::get_database_game_version("dhv"), "1.0");
  EXPECT_FALSE(fs::exists(game / core::kPatchMarkerName));
  EXPECT_TRUE(fs::is_empty(game / ".bundles"));  // every bundle released once its files were done
  EXPECT_EQ(app.events_named(kPatchingDone).size(), 1u);
  EXPECT_TRUE(app.events_named(kPatchingError).empty());
  auto db = core::open_database((game / "game.db").string());
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(core::load_manifest(*db), v1.manifest);
}

TEST_F(E2E, UpdateReusesLocalChunksAndDownloadsOnlyWhatChanged) {
  install_version(v1, "1.0");
  auto files = v1.files;
  files["data/a.pak"].replace(4096 * 3, 10, "CHANGED!!!");  // one chunk of a.pak changes
  files["new.bin"] = blob(7000, 9);
  files.erase("old.txt");
  GameVersion v2 = test::e2e::build_version(files);
  server.serve(v2);
  server.reset_counts();
  ASSERT_TRUE(patch("2.0").ok());
  expect_ready("2.0");
  expect_files(v2);
  EXPECT_FALSE(fs::exists(game / "old.txt"));
  EXPECT_EQ(server.bundle_requests(), 2);  // a.pak's new bundle and new.bin's, nothing else

  // Running the installed version again downloads nothing.
  server.reset_counts();
  ASSERT_TRUE(patch("2.0").ok());
  expect_ready("2.0");
  EXPECT_EQ(server.bundle_requests(), 0);
  EXPECT_EQ(app.events_named(kPatchingDone).size(), 1u);
}

// The chunks an update keeps inside the files it rewrites are read from those files, not fetched: the update
// fetches little more than its new bytes. A rewritten file without a hash cannot have its result checked, so
// its kept chunks are fetched from their bundle; an old version altered in place fails the new hash and the
// file is built from bundles alone.
TEST_F(E2E, AnUpdateFetchesOnlyNewBytesWhenKeptChunksLieInRewrittenFiles) {
  enum class Fetched { WithinNewBytes, AlsoOldBundle, Any };
  struct Case {
    const char* name;
    std::string unhashed;  // a rewritten path whose hash the new manifest leaves out
    bool alter_old_a;      // a.pak's old version altered on disk, its size kept
    Fetched fetched;
  };
  const Case cases[] = {{"every file hashed", "", false, Fetched::WithinNewBytes},
                        {"a.pak without hash", "data/a.pak", false, Fetched::AlsoOldBundle},
                        {"a.pak altered in place", "", true, Fetched::Any}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game);
    install_version(v1, "1.0");
    if (c.alter_old_a) {
      std::string a = v1.files["data/a.pak"];
      a[100] ^= 1;
      write_file(game / "data/a.pak", a);
    }
    auto files = v1.files;
    files["data/a.pak"].replace(4096 * 3, 10, "CHANGED!!!");  // one chunk of twelve changes
    files["data/a.pak"] += blob(5000, 21);                    // and two are added
    files["dhv.exe"] = blob(4096, 22) + v1.files["dhv.exe"];  // every old chunk moves one chunk on
    GameVersion v2 = test::e2e::build_next_version(v1, files);
    if (!c.unhashed.empty()) {
      Json doc = Json::parse(v2.manifest);
      for (auto& f : doc["manifest"])
        if (f["path"] == c.unhashed) f["file_hash"] = "";
      v2.manifest = doc.dump();
    }
    std::uint64_t new_bytes = 0;
    for (const auto& [id, bundle] : v2.bundles)
      if (!v1.bundles.contains(id)) new_bytes += bundle.size();
    server.serve(v2);
    server.reset_counts();
    ASSERT_TRUE(patch("2.0", false).ok());
    expect_ready("2.0");
    expect_files(v2);
    const double ratio = static_cast<double>(server.bundle_bytes()) / static_cast<double>(new_bytes);
    if (c.fetched == Fetched::WithinNewBytes) {
      EXPECT_LE(ratio, 1.1);
    } else if (c.fetched == Fetched::AlsoOldBundle) {
      // a.pak's old bundle, whole, besides the new ones.
      std::string old_bundle;
      const Json before = Json::parse(v1.manifest);
      for (const auto& f : before["manifest"])
        if (f["path"] == c.unhashed) old_bundle = f["chunks"][0]["bundle_crc"];
      EXPECT_EQ(server.bundle_bytes(), new_bytes + v1.bundles.at(old_bundle).size());
    }
  }
}

// A chunk that moves from one rewritten file into another lies only in its old bundle, among chunks no file
// needs any more: only its span of that bundle is fetched, besides the new bundles. A server that ignores
// ranges sends the old bundle whole, which is then checked by its id like any other. Wrong bytes in a span
// fail the hash of the file built from them: the run ends in an error with the old file in place, and the
// next run fetches the span again.
TEST_F(E2E, AnUpdateFetchesOnlyTheSpansOfOldBundlesThatItNeeds) {
  struct Case {
    const char* name;
    bool ignore_ranges;
    bool wrong_span;
    std::optional<double> most_over_new;  // bytes fetched / new compressed bytes
  };
  const Case cases[] = {{"ranges served", false, false, 1.1},
                        {"ranges ignored", true, false, std::nullopt},
                        {"wrong bytes in the span", false, true, std::nullopt}};
  Json a_chunks;
  const Json before = Json::parse(v1.manifest);
  for (const auto& f : before["manifest"])
    if (f["path"] == "data/a.pak") a_chunks = f["chunks"];
  ASSERT_GT(a_chunks.size(), 3u);
  const std::string a_bundle = a_chunks[3]["bundle_crc"];
  const std::size_t moved_at = a_chunks[3]["bundle_offset"].get<std::size_t>() +
                               a_chunks[3]["length_in_bundle"].get<std::size_t>() / 2;
  auto files = v1.files;
  const std::string moved = v1.files["data/a.pak"].substr(4096 * 3, 4096);
  files["data/a.pak"].replace(4096 * 3, 4096, blob(4096, 40));                           // kept chunks
  files["data/a.pak"] += blob(4096 * 4, 41);                                             // and grown
  files["dhv.exe"] = blob(4096 * 12, 42) + v1.files["dhv.exe"].substr(0, 4096) + moved;  // takes a.pak's
  const GameVersion v2 = test::e2e::build_next_version(v1, files);
  std::uint64_t new_bytes = 0;
  for (const auto& [id, bundle] : v2.bundles)
    if (!v1.bundles.contains(id)) new_bytes += bundle.size();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game);
    server.ignore_ranges(false);
    install_version(v1, "1.0");
    server.serve(v2);
    server.ignore_ranges(c.ignore_ranges);
    if (c.wrong_span) server.corrupt_bundle(a_bundle, moved_at);
    server.reset_counts();
    if (c.wrong_span) {
      ASSERT_TRUE(patch("2.0", false).ok());
      expect_state("Error");
      EXPECT_EQ(read_file(game / "dhv.exe"), v1.files["dhv.exe"]);  // never a file built from wrong bytes
      server.serve(v2);
    }
    ASSERT_TRUE(patch("2.0", false).ok());
    expect_ready("2.0");
    expect_files(v2);
    if (c.most_over_new) {
      EXPECT_LE(static_cast<double>(server.bundle_bytes()) / static_cast<double>(new_bytes),
                *c.most_over_new);
    }
    EXPECT_TRUE(fs::is_empty(game / ".bundles"));  // span files are released like bundles
  }
  server.ignore_ranges(false);
}

// A new file's first chunk is new and the rest are copied from a file that stays: its bundle is fetched
// whole, but only its first frame is needed, and only that is what the total counts.
TEST_F(E2E, DownloadProgressNeverPassesItsTotal) {
  install_version(v1, "1.0");
  auto files = v1.files;
  files["new.pak"] = blob(4096, 30) + v1.files["data/b.pak"];
  GameVersion v2 = test::e2e::build_version(files);
  server.serve(v2);
  ASSERT_TRUE(patch("2.0").ok());
  expect_ready("2.0");
  expect_files(v2);
  expect_progress_within_totals();
}

TEST_F(E2E, RepairsDeletedTruncatedAndAlteredFiles) {
  install_version(v1, "1.0");
  fs::remove(game / "dhv.exe");
  fs::resize_file(game / "data/a.pak", 100);
  std::string b = v1.files["data/b.pak"];
  b[10] ^= 1;
  write_file(game / "data/b.pak", b);
  server.reset_counts();
  test::LogCapture logs;
  ASSERT_TRUE(patch("1.0").ok());
  expect_ready("1.0");
  expect_files(v1);
  EXPECT_EQ(server.bundle_requests(), 3);
  EXPECT_TRUE(test::e2e::logged(logs, "Post-patch validation passed."));
}

TEST_F(E2E, CorruptBundleEndsInErrorAndKeepsTheMarker) {
  server.serve(v1);
  auto id = test::e2e::crc64_hex(v1.bundles.begin()->second);
  server.corrupt_bundle(id);
  ASSERT_TRUE(patch("1.0").ok());
  auto s = final_state();
  ASSERT_TRUE(s);
  auto* e = std::get_if<core::state::Error>(&*s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message.rfind("Patching failed: Corrupt data: ", 0), 0u) << e->message;
  EXPECT_TRUE(e->can_retry);
  EXPECT_TRUE(app.events_named(kPatchingDone).empty());
  EXPECT_TRUE(app.events_named(kPatchingError).empty());
  EXPECT_TRUE(fs::exists(game / core::kPatchMarkerName));
  EXPECT_FALSE(core::get_database_game_version("dhv"));

  // Once the server is mended the next run finishes the install.
  server.serve(v1);
  ASSERT_TRUE(patch("1.0").ok());
  expect_ready("1.0");
  expect_files(v1);
}

TEST_F(E2E, CancelAtEachPointEndsInTheRecordedState) {
  struct Case {
    const char* name;
    std::function<bool(const std::string&, const OJson&)> when;
    const char* log_update;  // the line when updating 1.0 -> 2.0
    const char* log_rerun;   // the line when re-running the installed 1.0 after a cancelled run
  };
  auto scan_status = [](const OJson& p, const char* status) {
    return state_type(p) == "Patching" && p["data"]["phase"]["phase"] == "Scanning" &&
           p["data"]["phase"]["progress"]["status"] == status;
  };
  const Case cases[] = {
      // Raised while the manifest is fetched, the cancel ends the fetch.
      {"manifest", [&](auto&, auto& p) { return scan_status(p, "FetchingManifest"); },
       "Patching cancelled while fetching the manifest", "Patching cancelled while fetching the manifest"},
      {"validation", [&](auto&, auto& p) { return scan_status(p, "ValidatingFiles"); },
       "Patching cancelled during validation", "Patching cancelled during validation"},
      {"planning", [&](auto&, auto& p) { return scan_status(p, "PlanningWork"); },
       "Operation cancelled during analysis", "Operation cancelled during analysis"},
      // With nothing to rebuild the stages finish at once; the marker's post-check then sees the cancel.
      {"processing",
       [&](auto&, auto& p) {
         return state_type(p) == "Patching" && p["data"]["phase"]["phase"] == "Processing";
       },
       "Patching cancelled.", "Patching cancelled during post-patch validation"},
  };
  install_version(v1, "1.0");
  auto files = v1.files;
  files["dhv.exe"] = blob(20000, 7);
  GameVersion v2 = test::e2e::build_version(files);
  for (const auto& c : cases) {
    for (const char* target : {"2.0", "1.0"}) {
      server.serve(std::string(target) == "2.0" ? v2 : v1);
      bool fired = false;
      app.hook = [&](const std::string& ev, const OJson& p) {
        if (!fired && ev == core::kGameStateChanged && c.when(ev, p)) {
          fired = true;
          cancel_patch();
        }
      };
      test::LogCapture logs;
      ASSERT_TRUE(patch(target).ok());
      app.hook = nullptr;
      EXPECT_TRUE(fired) << c.name;
      const bool update = std::string(target) == "2.0";
      EXPECT_TRUE(test::e2e::logged(logs, update ? c.log_update : c.log_rerun)) << c.name << " " << target;
      // A cancelled update keeps the recorded version; a cancelled re-run of it leaves nothing playable.
      if (update) {
        expect_ready("1.0");
      } else {
        expect_state("NotInstalled");
      }
      auto states = app.events_named(core::kGameStateChanged);
      ASSERT_GE(states.size(), 2u);
      EXPECT_EQ(states[states.size() - 2].payload["data"]["phase"]["phase"], "Cancelling") << c.name;
      EXPECT_TRUE(app.events_named(kPatchingDone).empty());
    }
  }
  // And a cancel left over from before does not stop the next run.
  cancel_patch();
  server.serve(v2);
  ASSERT_TRUE(patch("2.0").ok());
  expect_ready("2.0");
  expect_files(v2);
}

TEST_F(E2E, ResumesAnInterruptedRun) {
  server.serve(v1);
  // What an interrupted run leaves: the marker, some complete bundles, a truncated one, a stale one, a temp
  // file.
  fs::create_directories(game / ".bundles");
  write_file(game / core::kPatchMarkerName, "1");
  auto it = v1.bundles.begin();
  write_file(game / ".bundles" / (it->first + ".bin"), it->second);
  ++it;
  write_file(game / ".bundles" / (it->first + ".bin"), it->second.substr(0, it->second.size() / 2));
  write_file(game / ".bundles" / "deadbeef.bin", "stale");
  write_file(game / "data/a.pak.dhv_tmp", "half written");
  test::LogCapture logs;
  ASSERT_TRUE(patch("1.0", false).ok());
  expect_ready("1.0");
  expect_files(v1);
  EXPECT_EQ(server.bundle_requests(), static_cast<int>(v1.bundles.size()) - 1);
  EXPECT_FALSE(fs::exists(game / "data/a.pak.dhv_tmp"));
  EXPECT_FALSE(fs::exists(game / ".bundles" / "deadbeef.bin"));
  EXPECT_FALSE(fs::exists(game / core::kPatchMarkerName));
  EXPECT_TRUE(
      test::e2e::logged(logs, "Running post-patch validation + auto-repair..."));  // forced by the marker
}

// A run cut off after it rewrote some files: the next run keeps those (they already hold the new content)
// and fetches only what is still missing. A file the manifest gives no hash cannot be told finished and is
// rebuilt. One of the kept files is where another new file's chunks now lie.
TEST_F(E2E, AResumedRunKeepsTheFilesTheInterruptedRunAlreadyWrote) {
  struct Case {
    const char* name;
    bool update;  // 1.0 installed first, else a fresh install was cut off
    bool validate;
    std::string unhashed;  // a path whose hash the new manifest leaves out
    int want_requests;
  };
  const Case cases[] = {
      {"update", true, true, "", 1},
      {"update without validate", true, false, "", 1},
      {"update, a rewritten file without hash", true, false, "dhv.exe", 2},
      {"fresh install", false, true, "", 2},
  };
  const std::vector<std::string> rewritten = {"dhv.exe", "data/a.pak"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game);
    GameVersion target = v1;
    std::string version = "1.0";
    if (c.update) {
      install_version(v1, "1.0");
      auto files = v1.files;
      files["dhv.exe"] = blob(20000, 11);
      files["data/a.pak"] = blob(4096, 40) + v1.files["data/a.pak"];  // the old chunks, one chunk further on
      files["data/b.pak"] = blob(9000, 13);
      files["new.bin"] = v1.files["data/a.pak"].substr(0, 8192);
      files.erase("old.txt");
      target = test::e2e::build_version(files);
      version = "2.0";
    }
    if (!c.unhashed.empty()) {
      Json doc = Json::parse(target.manifest);
      for (auto& f : doc["manifest"])
        if (f["path"] == c.unhashed) f["file_hash"] = "";
      target.manifest = doc.dump();
    }
    for (const auto& path : rewritten) write_file(game / path, target.files[path]);
    write_file(game / core::kPatchMarkerName, "1");
    server.serve(target);
    server.reset_counts();
    ASSERT_TRUE(patch(version, c.validate).ok());
    expect_ready(version);
    expect_files(target);
    EXPECT_EQ(server.bundle_requests(), c.want_requests);
  }
}

TEST_F(E2E, ABundleFolderThatIsNotAFolderIsReplacedAndNothingThroughItIsTouched) {
  server.serve(v1);
  const fs::path outside = tmp.path() / "outside";
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"link to an outside folder", [&] { fs::create_directory_symlink(outside, game / ".bundles"); }},
      {"link to a game folder", [&] { fs::create_directory_symlink(game / "data", game / ".bundles"); }},
      {"dangling link", [&] { fs::create_symlink(tmp.path() / "nowhere", game / ".bundles"); }},
      {"file", [&] { write_file(game / ".bundles", "x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game);
    write_file(game / "data" / "keep.bin", "the player's");
    write_file(outside / "keep.bin", "someone else's");
    c.plant();
    ASSERT_TRUE(patch("1.0").ok());
    expect_ready("1.0");
    expect_files(v1);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(game / ".bundles")));
    EXPECT_EQ(read_file(game / "data" / "keep.bin"), "the player's");
    EXPECT_EQ(read_file(outside / "keep.bin"), "someone else's");
  }
}

TEST_F(E2E, ASecondRunWhileOneIsActiveIsRefusedWithoutSideEffects) {
  server.serve(v1);
  std::optional<Result<void, std::string>> second;
  std::size_t events_before = 0;
  app.hook = [&](const std::string&, const OJson& p) {
    if (!second && state_type(p) == "Patching") {
      events_before = app.events().size();
      second = patch_command(app, job("1.0"));
      EXPECT_EQ(app.events().size(), events_before);
    }
  };
  ASSERT_TRUE(patch_command(app, job("1.0")).ok());
  app.hook = nullptr;
  ASSERT_TRUE(second);
  ASSERT_FALSE(second->ok());
  EXPECT_EQ(second->error(), kPatchInProgress);
  expect_ready("1.0");  // the first run was not disturbed
  expect_files(v1);
}

// A file without a hash is never validated, so its bytes may be damaged while its manifest chunks still point
// into it. A file built from those chunks fails its hash; it is then built from bundles alone, and the
// damaged file, which an update never rewrites, stays as the player left it.
TEST_F(E2E, AFileBuiltFromADamagedUnhashedSourceIsRebuiltFromBundles) {
  auto without_hash = [](GameVersion v, const std::string& path) {
    Json doc = Json::parse(v.manifest);
    for (auto& f : doc["manifest"])
      if (f["path"] == path) f["file_hash"] = "";
    v.manifest = doc.dump();
    return v;
  };
  const std::string source = blob(12000, 31);
  auto with_source = v1.files;
  with_source["user.cfg"] = source;
  auto with_copy = with_source;
  with_copy["copy.bin"] = source;
  const GameVersion before = without_hash(test::e2e::build_version(with_source), "user.cfg");
  const GameVersion after = without_hash(test::e2e::build_version(with_copy), "user.cfg");
  std::string damaged = source;
  damaged[100] ^= 0x40;

  struct Case {
    const char* name;
    const GameVersion& installed;
    const char* version;  // the version patched to: 2.0 is an update, 1.0 a repair
  };
  const Case cases[] = {{"update", before, "2.0"}, {"repair", after, "1.0"}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string slug = fmt::format("unhashed{}", n++);
    const fs::path dir = install / slug;
    install_version(c.installed, "1.0", slug);
    write_file(dir / "user.cfg", damaged);
    fs::remove(dir / "copy.bin");
    test::LogCapture logs;
    install_version(after, c.version, slug);
    EXPECT_EQ(read_file(dir / "copy.bin"), source) << c.name;
    EXPECT_EQ(read_file(dir / "user.cfg"), damaged) << c.name;
    EXPECT_TRUE(test::e2e::logged(logs, "it will be rebuilt from bundles")) << c.name;
    expect_progress_within_totals();
    EXPECT_TRUE(fs::is_empty(dir / ".bundles")) << c.name;
    // And the next run has nothing left to do.
    server.reset_counts();
    install_version(after, c.version, slug);
    EXPECT_EQ(server.bundle_requests(), 0) << c.name;
  }
}

// A path that changes kind between versions is cleared before assembly instead of failing every run the same
// way; what the player put in a game file's or folder's place is moved aside, every byte of it kept.
TEST_F(E2E, EntriesInTheWayOfTheNewManifestAreClearedOrMovedAside) {
  const std::string shared = blob(9000, 21);
  struct Case {
    const char* name;
    std::map<std::string, std::string> before;  // the installed version
    std::map<std::string, std::string> after;   // the version patched to (same as before: a repair)
    std::function<void(const fs::path&)> damage;
    const char* log;                               // the line that tells what happened to "data"
    std::map<std::string, std::string> set_aside;  // the player's bytes afterwards
  };
  const Case cases[] = {
      // The old file's bytes are also the new file's: it must not be read as a source once cleared.
      {"file becomes a folder",
       {{"data", shared}, {"keep.txt", "kept"}},
       {{"data/a.pak", shared}, {"data/sub/b.pak", blob(5000, 22)}, {"keep.txt", "kept"}},
       nullptr,
       "Cleared data",
       {}},
      {"folder becomes a file",
       {{"data/a.pak", blob(7000, 23)}, {"data/sub/b.pak", blob(5000, 24)}, {"keep.txt", "kept"}},
       {{"data", blob(6000, 25)}, {"keep.txt", "kept"}},
       nullptr,
       "Cleared data",
       {}},
      {"folder becomes a file, with the player's pictures in it",
       {{"data/a.pak", blob(7000, 26)}, {"keep.txt", "kept"}},
       {{"data", blob(6000, 27)}, {"keep.txt", "kept"}},
       [](const fs::path& g) { write_file(g / "data/shots/me.png", "picture"); },
       "aside to",
       {{"data.dhv_moved/shots/me.png", "picture"}}},
      {"folder planted in a file's place",
       v1.files,
       v1.files,
       [](const fs::path& g) {
         fs::remove(g / "data/b.pak");
         write_file(g / "data/b.pak/junk/x.txt", "planted");
       },
       "aside to",
       {{"data/b.pak.dhv_moved/junk/x.txt", "planted"}}},
      {"file planted in a folder's place",
       v1.files,
       v1.files,
       [](const fs::path& g) {
         fs::remove_all(g / "data");
         write_file(g / "data", "planted");
       },
       "aside to",
       {{"data.dhv_moved", "planted"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string slug = fmt::format("kind{}", n++);
    const fs::path dir = install / slug;
    install_version(test::e2e::build_version(c.before), "1.0", slug);
    if (c.damage) c.damage(dir);
    test::LogCapture logs;
    GameVersion to = test::e2e::build_version(c.after);
    install_version(to, c.before == c.after ? "1.0" : "2.0", slug);
    for (const auto& [path, content] : to.files) EXPECT_EQ(read_file(dir / path), content) << path;
    for (const auto& [path, content] : c.set_aside) EXPECT_EQ(read_file(dir / path), content) << path;
    EXPECT_TRUE(test::e2e::logged(logs, c.log));
    EXPECT_TRUE(fs::is_empty(dir / ".bundles"));
  }
}

// File names of 248 to 255 bytes: their temporary names still fit, so they install, update and repair.
TEST_F(E2E, NamesAtTheByteLimitInstallAndUpdate) {
  std::map<std::string, std::string> files;
  for (std::size_t len : {247u, 248u, 251u, 255u}) files["long/" + std::string(len, 'n')] = blob(6000, len);
  files[std::string(253, 'e') + "\xc3\xa9"] = blob(3000, 5);  // 255 bytes ending in a two-byte character
  GameVersion first = test::e2e::build_version(files);
  install_version(first, "1.0");
  expect_files(first);
  for (auto& [path, content] : files) content = blob(6000, static_cast<unsigned>(content.size()) + 7);
  GameVersion second = test::e2e::build_version(files);
  install_version(second, "2.0");
  expect_files(second);
}

// A manifest that could never be applied is refused when read: nothing is downloaded, the installed game and
// the engine's own entries stay as they were.
TEST_F(E2E, ManifestsNamingTheEnginesEntriesAreRefusedBeforeAnyDownload) {
  install_version(v1, "1.0");
  for (const char* path : {"game.db", ".bundles/x.bin", "data/a.pak.dhv_tmp", "data"}) {
    SCOPED_TRACE(path);
    auto files = v1.files;
    files[path] = "hostile";
    GameVersion bad = test::e2e::build_version(files);
    server.serve(bad);
    server.reset_counts();
    ASSERT_TRUE(patch("2.0").ok());
    auto s = final_state();
    ASSERT_TRUE(s);
    auto* e = std::get_if<core::state::Error>(&*s);
    ASSERT_TRUE(e) << dump_json(core::to_json(*s));
    EXPECT_EQ(e->message.rfind("Failed to load manifest: Corrupt data: ", 0), 0u) << e->message;
    EXPECT_NE(e->message.find(path), std::string::npos) << e->message;
    EXPECT_EQ(server.bundle_requests(), 0);
    expect_files(v1);
  }
  install_version(v1, "1.0");  // every later run still works
}

// Game folders on drives that do not tell letter case apart (exFAT, vfat, NTFS), through a FUSE pass-through.
// A case-only rename must not purge the new file under its old spelling, and two paths of one manifest that
// name one file there end in an error naming both instead of failing every run on a missing temporary file.
TEST_F(E2E, CaseInsensitiveFolderKeepsRenamedFilesAndNamesClashingPaths) {
  test::TempDir backing;
  const fs::path dir = install / "ci";
  std::string why_not;
  auto mount = case_insensitive_folder(backing.path(), false, why_not);
  if (!mount) GTEST_SKIP() << "no case-insensitive folder on this machine: " << why_not;

  install_version(test::e2e::build_version({{"data/Data.pak", blob(9000, 41)}, {"keep.txt", "kept"}}), "1.0",
                  "ci");
  GameVersion renamed = test::e2e::build_version({{"data/data.pak", blob(9000, 42)}, {"keep.txt", "kept"}});
  install_version(renamed, "2.0", "ci");
  EXPECT_TRUE(read_file(dir / "data/data.pak") == renamed.files["data/data.pak"]) << "data/data.pak was lost";
  EXPECT_EQ(read_file(backing / "keep.txt"), "kept");

  GameVersion clash =
      test::e2e::build_version({{"data/A.pak", blob(100, 43)}, {"data/a.pak", blob(200, 44)}});
  for (int run = 0; run < 2; ++run) {  // the same clear answer every time
    server.serve(clash);
    ASSERT_TRUE(patch("3.0", true, "ci").ok());
    auto s = final_state();
    ASSERT_TRUE(s);
    auto* e = std::get_if<core::state::Error>(&*s);
    ASSERT_TRUE(e) << dump_json(core::to_json(*s));
    EXPECT_NE(e->message.find("The manifest's paths data/A.pak and data/a.pak name the same file in "),
              std::string::npos)
        << e->message;
  }
  mount.reset();
}

// The same on a folder that also ignores Unicode normalisation and keeps FUSE's default caching, as drivers
// on players' drives do: names cached for a second and inode numbers of FUSE's own making, so two spellings
// of one file report different inodes. Paths are judged by name.
TEST_F(E2E, CaseInsensitiveFolderWithDefaultCachingJudgesPathsByName) {
  test::TempDir backing;
  const fs::path dir = install / "ci";
  std::string why_not;
  auto mount = case_insensitive_folder(backing.path(), true, why_not);
  if (!mount) GTEST_SKIP() << "no case-insensitive folder on this machine: " << why_not;

  install_version(test::e2e::build_version({{"data/Data.pak", blob(9000, 41)}, {"keep.txt", "kept"}}), "1.0",
                  "ci");
  GameVersion renamed = test::e2e::build_version({{"data/data.pak", blob(9000, 42)}, {"keep.txt", "kept"}});
  install_version(renamed, "2.0", "ci");
  expect_ready("2.0");
  EXPECT_TRUE(read_file(dir / "data/data.pak") == renamed.files["data/data.pak"]) << "data/data.pak was lost";
  EXPECT_EQ(std::distance(fs::directory_iterator(backing / "data"), fs::directory_iterator()), 1);

  // Paths that fold alike, and the engine's own names in another case, are refused with the same clear
  // answer every time; the installed version stays as it was.
  struct Case {
    std::map<std::string, std::string> files;
    std::string text;
  };
  const Case cases[] = {
      {{{"data/\xc3\x84.txt", "upper"}, {"data/\xc3\xa4.txt", "lower"}},
       "The manifest's paths data/\xc3\x84.txt and data/\xc3\xa4.txt name the same file in "},
      {{{"caf\xc3\xa9.txt", "composed"}, {"cafe\xcc\x81.txt", "decomposed"}},
       "The manifest's paths cafe\xcc\x81.txt and caf\xc3\xa9.txt name the same file in "},
      {{{"Game.db", "not a database"}},
       "Failed to load manifest: Corrupt data: Manifest path Game.db lies where the patcher keeps its own "
       "entry"},
      {{{".Bundles/readme.bin", "x"}}, "Manifest path .Bundles/readme.bin lies where the patcher keeps"},
      {{{".DHV_patch_incomplete", "x"}}, "Manifest path .DHV_patch_incomplete lies where the patcher keeps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (int run = 0; run < 2; ++run) {
      server.serve(test::e2e::build_version(c.files));
      ASSERT_TRUE(patch("3.0", true, "ci").ok());
      auto s = final_state();
      ASSERT_TRUE(s);
      auto* e = std::get_if<core::state::Error>(&*s);
      ASSERT_TRUE(e) << dump_json(core::to_json(*s));
      EXPECT_NE(e->message.find(c.text), std::string::npos) << e->message;
    }
  }
  EXPECT_TRUE(read_file(dir / "data/data.pak") == renamed.files["data/data.pak"]);
  install_version(test::e2e::build_version({{"keep.txt", "kept"}, {"new.txt", "new"}}), "4.0", "ci");
  expect_ready("4.0");
  mount.reset();
}

// Entries planted where the engine keeps its own: inside the bundle folder they are replaced (a folder
// removed whole, a link or a second name of an outside file unlinked, never written through), so the run
// succeeds; outside it the run is refused with an error that names the entry.
TEST_F(E2E, PlantedEntriesInTheEnginesPlacesAreReplacedOrNamed) {
  const std::string id = v1.bundles.begin()->first;
  struct Case {
    const char* name;
    std::function<void(const fs::path& game, const fs::path& outside)> plant;
    const char* refusal;  // empty: the run succeeds
  };
  const Case cases[] = {
      {"a folder at a partial bundle's name",
       [&](auto& g, auto&) {
         fs::create_directories(g / ".bundles" / (id + ".bin.part/inner"));
         write_file(g / ".bundles" / (id + ".bin.part/inner/f"), "x");
       },
       ""},
      {"a folder at a bundle's name",
       [&](auto& g, auto&) { fs::create_directories(g / ".bundles" / (id + ".bin")); }, ""},
      {"a partial bundle that is a second name of an outside file",
       [&](auto& g, auto& o) {
         fs::create_directories(g / ".bundles");
         fs::create_hard_link(o / "save.dat", g / ".bundles" / (id + ".bin.part"));
       },
       ""},
      {"a partial bundle that is a link to an outside file",
       [&](auto& g, auto& o) {
         fs::create_directories(g / ".bundles");
         fs::create_symlink(o / "save.dat", g / ".bundles" / (id + ".bin.part"));
       },
       ""},
      {"a folder at the write probe",
       [&](auto& g, auto&) { fs::create_directories(g / ".dhv_write_probe/x"); }, ".dhv_write_probe"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string slug = fmt::format("planted{}", n++);
    test::TempDir outside;
    write_file(outside / "save.dat", v1.bundles.begin()->second.substr(0, 40));
    c.plant(install / slug, outside.path());
    server.serve(v1);
    ASSERT_TRUE(patch("1.0", true, slug).ok());
    EXPECT_EQ(read_file(outside / "save.dat"), v1.bundles.begin()->second.substr(0, 40));
    if (!*c.refusal) {
      expect_ready("1.0");
      for (const auto& [path, content] : v1.files)
        EXPECT_EQ(read_file(install / slug / path), content) << path;
      continue;
    }
    auto s = final_state();
    ASSERT_TRUE(s);
    auto* e = std::get_if<core::state::Error>(&*s);
    ASSERT_TRUE(e) << dump_json(core::to_json(*s));
    EXPECT_NE(e->message.find((install / slug / c.refusal).string()), std::string::npos) << e->message;
  }
}

// Another launcher patching the same game directory holds a lock on it; an open description of the directory
// of its own stands for that other process here.
TEST_F(E2E, AGameDirectoryLockedElsewhereRefusesTheRunWithoutSideEffects) {
  install_version(v1, "1.0");
  auto files = v1.files;
  files["dhv.exe"] = blob(20000, 11);
  GameVersion v2 = test::e2e::build_version(files);
  server.serve(v2);

  auto contents = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(game))
      out[fs::relative(e.path(), game).string()] = e.is_regular_file() ? read_file(e.path()) : "<dir>";
    return out;
  };
  {
    UniqueFd other(::open(game.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(other);
    ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
    auto before = contents();
    cancel_patch();
    server.reset_counts();
    auto r = patch("2.0");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kPatchInProgress);
    EXPECT_TRUE(app.events().empty());
    EXPECT_TRUE(CANCEL_FLAG.load());  // not cleared: the refused run never started
    EXPECT_EQ(server.bundle_requests(), 0);
    EXPECT_EQ(contents(), before);
    expect_ready("1.0");
    EXPECT_EQ(core::get_database_game_version("dhv"), "1.0");
  }
  // Once the other side lets go, the same run goes through.
  ASSERT_TRUE(patch("2.0").ok());
  expect_ready("2.0");
  expect_files(v2);
}

TEST_F(E2E, EarlyFailureEmitsPatchingError) {
  PatchJob missing = job("1.0");
  missing.manifest_url = server.base() + "/missing.json";
  ASSERT_TRUE(patch_command(app, missing).ok());
  auto errors = app.events_named(kPatchingError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload.get<std::string>().rfind("Failed to load manifest: ", 0), 0u);
  expect_state("Error");
  EXPECT_TRUE(app.events_named(kPatchingDone).empty());
}

// A server that answers with a document but no file list must not be taken for an empty game: that would
// purge the whole installation. Only an explicit empty list empties the game.
TEST_F(E2E, ManifestWithoutFileListLeavesTheInstalledGameAlone) {
  install_version(v1, "1.0");
  for (const char* body : {R"({})", R"([])", R"({"manifest": 5})", R"({"version": "2"})"}) {
    SCOPED_TRACE(body);
    GameVersion broken = v1;
    broken.manifest = body;
    server.serve(broken);
    ASSERT_TRUE(patch("2.0").ok());
    auto s = final_state();
    ASSERT_TRUE(s);
    auto* e = std::get_if<core::state::Error>(&*s);
    ASSERT_TRUE(e) << dump_json(core::to_json(*s));
    EXPECT_EQ(e->message, "Failed to load manifest: Corrupt data: Manifest has no file list");
    expect_files(v1);
    EXPECT_TRUE(fs::exists(game / core::kPatchMarkerName));
    EXPECT_EQ(core::get_database_game_version("dhv"), "1.0");
    auto db = core::open_database((game / "game.db").string());
    ASSERT_TRUE(db.ok());
    EXPECT_EQ(core::load_manifest(*db), v1.manifest);
  }

  GameVersion empty = v1;
  empty.files.clear();
  empty.bundles.clear();
  empty.manifest = R"({"manifest": []})";
  install_version(empty, "3.0");
  for (const auto& [path, content] : v1.files) EXPECT_FALSE(fs::exists(game / path)) << path;
}

struct E2ENoVersionTable : E2E {
  E2ENoVersionTable() { create_tables = false; }
};

TEST_F(E2ENoVersionTable, UnrecordedVersionIsNoSuccess) {
  server.serve(v1);
  ASSERT_TRUE(patch("1.0").ok());
  auto s = final_state();
  ASSERT_TRUE(s);
  auto* e = std::get_if<core::state::Error>(&*s);
  ASSERT_TRUE(e) << dump_json(core::to_json(*s));
  EXPECT_EQ(e->message.rfind("Failed to record installed version: ", 0), 0u) << e->message;
  EXPECT_TRUE(app.events_named(kPatchingDone).empty());
  EXPECT_TRUE(fs::exists(game / core::kPatchMarkerName));
}

}  // namespace
}  // namespace dhv::patch
