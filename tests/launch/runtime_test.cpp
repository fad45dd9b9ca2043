// The compatibility runtime: finding umu-run, the environment a child sees, and the managed umu-run's
// download, check and install that never follows a planted entry.
#include "launch/runtime.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "launch/launch_test_util.hpp"
#include "support/fake_app.hpp"
#include "support/fake_umu_run.hpp"
#include "support/http_server.hpp"

namespace dhv::launch {
namespace {
namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Checks what a launch relies on before it runs umu-run: the search on PATH, the child's
// environment, the test for a provisioned prefix, and the managed install. Install tests build
// small tar archives and pass them in through the fetch option, so the digest check, unpacking,
// permissions and clean-up run without a network; the last fixture uses the real fetcher against a
// loopback server. write_file sets the mode after writing, so the result does not depend on the
// umask.
void write_file(const fs::path& p, const std::string& text, fs::perms mode) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FindOnPath, SkipsEmptyEntriesNonExecutablesAndDirectories) {
  TempDir dir;
  // The working directory belongs to the whole process, so it is put back at the end, before the
  // temporary folder is deleted.
  const fs::path cwd_before = fs::current_path();
  write_file(dir / "cwd/umu-run", "#!/bin/sh\n", fs::perms(0755));  // planted in the working directory
  write_file(dir / "noexec/umu-run", "#!/bin/sh\n", fs::perms(0644));
  fs::create_directories(dir / "isdir/umu-run");
  write_file(dir / "good/umu-run", "#!/bin/sh\n", fs::perms(0755));
  fs::create_directories(dir / "link");
  // A link to an executable counts, and the answer is the link's own path, not its target.
  fs::create_symlink(dir / "good/umu-run", dir / "link/umu-run");
  fs::current_path(dir / "cwd");

  // An empty PATH entry traditionally means the working directory. The third case has two of them,
  // at the start and at the double colon; if they were searched, the copy planted in cwd would be
  // found before the good one.
  struct Case {
    std::optional<std::string> path;
    std::optional<fs::path> found;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {":" + (dir / "noexec").string() + "::" + (dir / "isdir").string() + ":" + (dir / "good").string(),
       dir / "good/umu-run"},
      {(dir / "link").string() + ":" + (dir / "good").string(), dir / "link/umu-run"},
      {(dir / "noexec").string(), std::nullopt},
  };
  for (auto& c : cases) {
    ScopedEnv path("PATH", c.path);
    EXPECT_EQ(find_on_path("umu-run"), c.found) << c.path.value_or("<unset>");
  }
  fs::current_path(cwd_before);
}

TEST(SanitizeChildEnv, RemovesBundleVariablesAndAppdirPathEntries) {
  // These go whatever APPDIR says: the case without it expects them removed as well.
  const std::vector<std::string> removed = {"APPDIR",
                                            "APPIMAGE",
                                            "ARGV0",
                                            "OWD",
                                            "LD_LIBRARY_PATH",
                                            "LD_PRELOAD",
                                            "PYTHONPATH",
                                            "PYTHONHOME",
                                            "GDK_PIXBUF_MODULE_FILE",
                                            "GDK_PIXBUF_MODULEDIR",
                                            "GTK_PATH",
                                            "GTK_EXE_PREFIX",
                                            "GTK_DATA_PREFIX",
                                            "GTK_IM_MODULE_FILE",
                                            "GIO_MODULE_DIR",
                                            "GSETTINGS_SCHEMA_DIR",
                                            "GST_PLUGIN_SYSTEM_PATH",
                                            "GST_PLUGIN_SYSTEM_PATH_1_0",
                                            "GST_PLUGIN_SCANNER",
                                            "PERLLIB",
                                            "QT_PLUGIN_PATH"};
  // The launcher's PATH, which is not the one in cmd.env. With APPDIR set, the child's PATH is
  // rebuilt from this one: the first and last entries lie in the bundle and go, while /usr/bin,
  // the empty entry and /tmp/.mount_abc/bin stay. Without APPDIR the entry in cmd.env is left
  // alone, hence "inherited".
  const std::string path = "/tmp/.mount_ab/usr/bin:/usr/bin::/tmp/.mount_abc/bin:/tmp/.mount_ab";
  struct Case {
    // The second value spells the same folder with a doubled and a trailing slash, and must match
    // the same entries.
    std::optional<std::string> appdir;
    std::string child_path;
  } cases[] = {
      {"/tmp/.mount_ab", "/usr/bin::/tmp/.mount_abc/bin"},
      {"/tmp//.mount_ab/", "/usr/bin::/tmp/.mount_abc/bin"},
      {std::nullopt, "inherited"},
  };
  for (auto& c : cases) {
    ScopedEnv appdir("APPDIR", c.appdir);
    ScopedEnv launcher_path("PATH", path);
    Command cmd;
    for (auto& name : removed) cmd.env.emplace_back(name, "x");
    cmd.env.emplace_back("PATH", "inherited");
    cmd.env.emplace_back("KEEP", "1");
    sanitize_child_env(cmd);
    EXPECT_EQ(cmd.env, (EnvList{{"PATH", c.child_path}, {"KEEP", "1"}})) << c.appdir.value_or("<unset>");
  }
}

TEST(PrefixIsProvisioned, AcceptsDriveCInPfxOrDirectly) {
  TempDir dir;
  fs::create_directories(dir / "a/pfx/drive_c");
  fs::create_directories(dir / "b/drive_c");
  fs::create_directories(dir / "c/pfx");
  write_file(dir / "d/drive_c", "", fs::perms(0644));  // a file is not a prefix
  EXPECT_TRUE(prefix_is_provisioned(dir / "a"));
  EXPECT_TRUE(prefix_is_provisioned(dir / "b"));
  EXPECT_FALSE(prefix_is_provisioned(dir / "c"));
  EXPECT_FALSE(prefix_is_provisioned(dir / "d"));
  EXPECT_FALSE(prefix_is_provisioned(dir / "missing"));
}

TEST(CleanupOldVersions, KeepsCurrentRemovesOthersWarnsForFiles) {
  TempDir dir;
  const fs::path root = dir / "runtime/umu";
  write_file(root / "1.4.3/umu-run", "old", fs::perms(0755));
  write_file(root / "1.4.4/umu-run", "new", fs::perms(0755));
  write_file(root / "stray", "x", fs::perms(0644));
  write_file(dir / "outside/keep", "x", fs::perms(0644));
  fs::create_directory_symlink(dir / "outside", root / "link");
  test_util::LogCapture logs;
  cleanup_old_versions(root, "1.4.4");
  EXPECT_FALSE(fs::exists(root / "1.4.3"));
  EXPECT_TRUE(fs::exists(root / "1.4.4/umu-run"));
  EXPECT_TRUE(fs::exists(root / "stray"));
  // symlink_status looks at the link itself; following it would test the target, which is meant to
  // survive.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "link")));
  EXPECT_TRUE(fs::exists(dir / "outside/keep"));  // a link is removed, never followed
  // The full list shows that only the stray file is warned about: it is not a directory, so it
  // stays, and the other removals say nothing.
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{"WARN Failed to remove old umu runtime " + (root / "stray").string() +
                                     ": Not a directory (os error 20)"});
  cleanup_old_versions(dir / "missing", "1.4.4");  // nothing to list: silent
}

class ManagedUmuInstall : public ::testing::Test {
 protected:
  ManagedUmuOptions options_for(std::string archive) {
    archive_ = std::move(archive);
    ManagedUmuOptions o;
    // Never contacted, because fetch below replaces the download; it only shows up in the recorded
    // URLs and error texts.
    o.release.host = "http://127.0.0.1:9";
    o.release.sha256 = test_util::sha256_hex(archive_);
    o.root = dir_ / "runtime/umu";
    // Hands out archive_ as it stands at the time of the call, so options made earlier serve the
    // archive of the latest options_for(), and they must not outlive the fixture.
    o.fetch = [this](const std::string& url) -> Result<std::string, core::PatchError> {
      ++fetches_;
      urls_.push_back(url);
      return archive_;
    };
    return o;
  }

  TempDir dir_;
  std::string archive_;
  std::atomic<int> fetches_{0};
  // Has no lock of its own; it relies on fetches not overlapping, which the concurrency test
  // checks.
  std::vector<std::string> urls_;
};

TEST_F(ManagedUmuInstall, InstallsCheckedProgramAndRemovesOlderReleases) {
  const std::string program = test::FakeUmuRun::script();
  auto o = options_for(test::FakeUmuRun::archive({{"umu/README", "readme"}, {"umu/umu-run", program}}));
  write_file(o.root / "1.4.3/umu-run", "old", fs::perms(0755));
  // Must neither block the install nor end up in the installed program.
  write_file(o.root / "1.4.4/umu-run.tmp", "left from a failed run", fs::perms(0644));

  auto r = install_managed_umu(o);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, o.root / "1.4.4/umu-run");
  EXPECT_EQ(read_file(*r), program);
  struct stat st {};
  ASSERT_EQ(::stat(r->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(o.root / "1.4.4/umu-run.tmp"));
  EXPECT_FALSE(fs::exists(o.root / "1.4.3"));
  EXPECT_EQ(urls_,
            std::vector<std::string>{"http://127.0.0.1:9/Open-Wine-Components/umu-launcher/releases/download/"
                                     "1.4.4/umu-launcher-1.4.4-zipapp.tar"});
}

// The managed root is ours alone: whatever stands at the names of its folders and of the temporary file is
// replaced, never followed, so neither the install nor the clean-up of older releases reaches outside.
TEST_F(ManagedUmuInstall, PlantedEntriesAreReplacedNeverFollowed) {
  const std::string program = test::FakeUmuRun::script();
  struct Case {
    const char* name;
    // Sets up what stands in the way before the install; outside plays the part of unrelated files
    // that a followed link would reach.
    std::function<void(const fs::path& root, const fs::path& outside)> plant;
  } cases[] = {
      {"link at the root",
       [](const fs::path& root, const fs::path& outside) {
         fs::create_directories(root.parent_path());
         fs::create_directory_symlink(outside, root);
       }},
      {"link at the release folder",
       [](const fs::path& root, const fs::path& outside) {
         fs::create_directories(root);
         fs::create_directory_symlink(outside, root / "1.4.4");
       }},
      {"link at the temporary file",
       [](const fs::path& root, const fs::path& outside) {
         fs::create_directories(root / "1.4.4");
         fs::create_symlink(outside / "saves/slot1", root / "1.4.4/umu-run.tmp");
       }},
      {"root open to everyone",
       [](const fs::path& root, const fs::path&) {
         fs::create_directories(root / "1.4.3");
         fs::permissions(root, fs::perms(0777));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir outside;
    // Each entry shows a different harm: writing through a link would change slot1, and a clean-up
    // that listed this folder would delete steamrt3, whose name is not the current version.
    write_file(outside / "saves/slot1", "progress", fs::perms(0644));
    fs::create_directories(outside / "steamrt3");
    auto o = options_for(test::FakeUmuRun::archive({{"umu/umu-run", program}}));
    o.root = dir_ / c.name / "umu";
    c.plant(o.root, outside.path());

    auto r = install_managed_umu(o);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(read_file(o.root / "1.4.4/umu-run"), program);
    // For the root open to everyone this shows that the install also took the write permission
    // away.
    EXPECT_TRUE(check_managed_umu(o.root, "1.4.4").ok());
    EXPECT_EQ(read_file(outside / "saves/slot1"), "progress");
    EXPECT_TRUE(fs::is_directory(outside / "steamrt3"));
    struct stat st {};
    ASSERT_EQ(::stat((outside / "saves/slot1").c_str(), &st), 0);
    // Unchanged mode: the 0755 meant for the program was not applied through the link.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
}

// A managed umu-run runs as the player with the token in its arguments: it is run only when it and its
// folders are the player's and nobody else can write them.
TEST_F(ManagedUmuInstall, OnlyAProgramOfOursIsRunnable) {
  auto o = options_for(test::FakeUmuRun::archive({{"umu/umu-run", "#!/bin/sh\n"}}));
  ASSERT_TRUE(install_managed_umu(o).ok());
  const fs::path program = o.root / "1.4.4/umu-run";
  ASSERT_TRUE(check_managed_umu(o.root, "1.4.4").ok());
  struct Case {
    const char* name;
    fs::path at;
    // The last digit, for other users, holds the write bit 2 in each case: 7 is 4+2+1 and 3 is
    // 2+1.
    fs::perms mode;
    std::string reason;
  } cases[] = {
      {"program writable by others", program, fs::perms(0757),
       program.string() + " can be written by other users (mode 757)"},
      {"release folder writable by others", o.root / "1.4.4", fs::perms(0777),
       (o.root / "1.4.4").string() + " can be written by other users (mode 777)"},
      {"root writable by others", o.root, fs::perms(0773),
       o.root.string() + " can be written by other users (mode 773)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restored after the check, so the next case fails for its own entry and not for this one.
    const auto before = fs::status(c.at).permissions();
    fs::permissions(c.at, c.mode);
    EXPECT_EQ(check_managed_umu(o.root, "1.4.4").error(), c.reason);
    fs::permissions(c.at, before);
  }
  // Changing the owner needs root, so an ordinary run ends here with the mode checks done.
  if (::geteuid() != 0) GTEST_SKIP() << "a program of another user needs root to make";
  ASSERT_EQ(::chown(program.c_str(), 65534, 65534), 0);
  EXPECT_EQ(check_managed_umu(o.root, "1.4.4").error(),
            program.string() + " belongs to another user (uid 65534)");
  ASSERT_TRUE(install_managed_umu(o).ok());  // installed afresh over it
  EXPECT_TRUE(check_managed_umu(o.root, "1.4.4").ok());
}

TEST_F(ManagedUmuInstall, FailuresLeaveNothingInstalled) {
  const std::string good = test::FakeUmuRun::archive({{"umu/umu-run", "#!/bin/sh\n"}});
  // The header of umu/umu-run is the second 512-byte block, at offset 512. This cut keeps that
  // header and 100 bytes after it.
  std::string truncated = good.substr(0, 512 + 512 + 100);
  // The size field is 12 bytes at offset 124 of a tar header, in octal digits with a closing NUL.
  // 77777 octal is 32767, so the header claims 32767 bytes where 100 follow, and the entry runs
  // past the end.
  truncated.replace(512 + 124, 12, std::string("00000077777") + '\0');

  struct Case {
    const char* what;
    std::string archive;
    std::function<void(ManagedUmuOptions&)> tweak;
    std::string error;
  } cases[] = {
      {"digest mismatch", good, [](ManagedUmuOptions& o) { o.release.sha256 = std::string(64, 'a'); },
       "Compatibility runtime download failed verification (expected sha256 " + std::string(64, 'a') +
           ", got " + test_util::sha256_hex(good) + "). Please try again."},
      {"member missing", test::FakeUmuRun::archive({{"umu/other", "x"}}), nullptr,
       "'umu/umu-run' not found in downloaded archive"},
      {"truncated data", truncated, nullptr, "Malformed tar: entry extends past end of archive"},
      {"truncated header", good.substr(0, 512 + 300), nullptr,
       "'umu/umu-run' not found in downloaded archive"},
      {"download fails", good,
       [](ManagedUmuOptions& o) {
         o.fetch = [](const std::string& url) -> Result<std::string, core::PatchError> {
           return err(core::PatchError::network(url, "download after 3 retries", "connection refused"));
         };
       },
       "Failed to download compatibility runtime: " +
           core::PatchError::network(
               "http://127.0.0.1:9/Open-Wine-Components/umu-launcher/releases/download/1.4.4/"
               "umu-launcher-1.4.4-zipapp.tar",
               "download after 3 retries", "connection refused")
               .to_string()},
  };
  for (auto& c : cases) {
    // The digest is taken from the damaged archive itself, so the broken ones pass verification
    // and the failure comes from reading the tar. In the truncated header case only 300 of 512
    // header bytes remain, which reads as the end of the archive: the member is not found rather
    // than malformed.
    auto o = options_for(c.archive);
    if (c.tweak) c.tweak(o);
    auto r = install_managed_umu(o);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_FALSE(fs::exists(o.root / "1.4.4/umu-run")) << c.what;
  }
}

TEST_F(ManagedUmuInstall, MalformedPinnedDigestFailsBeforeDownloading) {
  // Only 64 lowercase hex digits are accepted. The values are empty, uppercase, one digit short,
  // and of the right length with a letter that is not hex.
  for (std::string digest :
       {std::string(), std::string(64, 'A'), std::string(63, 'a'), std::string(64, 'g')}) {
    auto o = options_for(test::FakeUmuRun::archive({{"umu/umu-run", "#!/bin/sh\n"}}));
    o.release.sha256 = digest;
    auto r = install_managed_umu(o);
    ASSERT_FALSE(r.ok()) << digest;
    EXPECT_NE(r.error().find("cannot be verified"), std::string::npos) << r.error();
  }
  EXPECT_EQ(fetches_, 0);
}

TEST_F(ManagedUmuInstall, ConcurrentInstallsAreSerialised) {
  auto o = options_for(test::FakeUmuRun::archive({{"umu/umu-run", "#!/bin/sh\n"}}));
  std::atomic<int> in_flight{0}, max_in_flight{0};
  auto inner = o.fetch;
  o.fetch = [&](const std::string& url) {
    int now = ++in_flight;
    max_in_flight = std::max(max_in_flight.load(), now);
    // Keeps the fetch open long enough for a second install to overlap it if nothing held that one
    // back; max_in_flight would then reach 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    --in_flight;
    return inner(url);
  };
  Result<fs::path, std::string> a = err(std::string()), b = err(std::string());
  std::thread t1([&] { a = install_managed_umu(o); });
  std::thread t2([&] { b = install_managed_umu(o); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  // Says that the fetches did not overlap, not how many there were.
  EXPECT_EQ(max_in_flight, 1);
  EXPECT_EQ(read_file(*a), "#!/bin/sh\n");
}

// The real download path against a loopback server that serves the release path only.
class ManagedUmuDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    archive_ = test::FakeUmuRun::archive({{"umu/umu-run", "#!/bin/sh\n"}});
    server_.serve_content(kReleasePath, archive_, "application/x-tar");
  }

  ManagedUmuOptions options() {
    ManagedUmuOptions o;
    o.release.host = server_.base_url();
    o.release.sha256 = test_util::sha256_hex(archive_);
    o.root = dir_ / "runtime/umu";
    http::RetryOptions fast;
    // Short pauses keep the not-found test quick, since it goes through its retries before it
    // fails.
    fast.first_pause = std::chrono::milliseconds(1);
    o.fetch = default_archive_fetcher(fast);
    return o;
  }

  // Has to match the path the install builds from the default version; options() does not set one,
  // so a new default version means changing this too.
  static constexpr const char* kReleasePath =
      "/Open-Wine-Components/umu-launcher/releases/download/1.4.4/umu-launcher-1.4.4-zipapp.tar";
  TempDir dir_;
  std::string archive_;
  test::TestHttpServer server_;
};

TEST_F(ManagedUmuDownload, FetchesFromTheReleasePath) {
  auto r = install_managed_umu(options());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(*r), "#!/bin/sh\n");
  EXPECT_EQ(server_.request_count(kReleasePath), 1u);
}

TEST_F(ManagedUmuDownload, NotFoundIsADownloadFailureNotADigestMismatch) {
  auto o = options();
  // If the status were ignored, the body of the 404 answer would be hashed and reported as a
  // digest mismatch.
  o.release.version = "9.9.9";  // a path the server does not know
  auto r = install_managed_umu(o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind(
                "Failed to download compatibility runtime: Network error (download after 3 retries) for "
                "http://127.0.0.1:",
                0),
            0u)
      << r.error();
  EXPECT_NE(r.error().find("404"), std::string::npos) << r.error();
  EXPECT_FALSE(fs::exists(o.root / "9.9.9/umu-run"));
}

}  // namespace
}  // namespace dhv::launch
