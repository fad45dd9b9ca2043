/*
 * Exercises the retry and permission-repair logic behind removing and renaming files, first with
 * scripted outcomes and then on a real temporary folder. A Script supplies the result of each
 * attempt and of the permission fix, and ops() hands these to run_with_remediation as callbacks.
 * Pauses are recorded instead of slept, so the schedule can be checked without waiting. The last
 * three tests call remove_with_remediation, rename_with_remediation and add_owner_write on actual
 * files.
 */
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
  // Must hold at least one entry per attempt made, since front() on an empty deque is undefined.
  std::deque<std::error_code> results;
  std::vector<milliseconds> pauses;
  int fixes = 0;
  // Default-constructed means the fix succeeded; set it to an error to make the fix fail.
  std::error_code fix_result;
  int attempts = 0;

  // The callbacks capture this, so the Script has to outlive the returned ops.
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
  // Three busy results cost three pauses, and the fourth attempt succeeds. The log line therefore
  // names retry #3 and its 1200 ms pause.
  EXPECT_EQ(s.pauses, (std::vector<milliseconds>{milliseconds(200), milliseconds(500), milliseconds(1200)}));
  EXPECT_TRUE(test::e2e::logged(logs, "File lock on /g/a.bin cleared after retry #3 (1200ms)"));
}

// One first try plus three retries makes 4 attempts. The fourth fails with a full disk, and that
// error is reported rather than the earlier busy ones.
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
    // The fix succeeds here, so a second attempt runs and fails differently, which makes it
    // visible which of the two errors is returned.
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
    // A single result is enough because a failed fix must not lead to another attempt; the
    // original permission error is what comes back.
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
  // The limit lies below the first retry pause of 200 ms, so even one retry would break it.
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
  // The source is what is missing, yet the error carries the destination path.
  EXPECT_EQ(r.error().path(), dir / "dest");
}

TEST(Remediation, OwnerWriteRemedyAddsBitAndNeverFollowsLinks) {
  TempDir dir;
  write_file(dir / "ro", "x");
  ::chmod((dir / "ro").c_str(), 0444);
  // An empty error code converts to false and means success.
  ASSERT_FALSE(detail::add_owner_write((dir / "ro").string()));
  struct stat st {};
  ::stat((dir / "ro").c_str(), &st);
  // Only the owner's write bit is added: 0444 | 0200 = 0644. The mask drops the file type bits
  // that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A link pointing outside must leave its target alone.
  TempDir outside;
  write_file(outside / "victim", "x");
  ::chmod((outside / "victim").c_str(), 0444);
  std::filesystem::create_symlink(outside / "victim", dir / "link");
  // The link itself must be refused with an error. Had the change followed it, the target would
  // now read 0644 instead of 0444.
  EXPECT_TRUE(detail::add_owner_write((dir / "link").string()));
  ::stat((outside / "victim").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
}

}  // namespace
}  // namespace dhv::patch
