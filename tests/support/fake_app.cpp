/*
 * Records what code under test asks of its app handle, and provides temporary directories and
 * environment changes that undo themselves. Events and opened paths are kept in lists behind one
 * mutex and handed out as copies, so a test can inspect them while other threads still report.
 */
#include "support/fake_app.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <stdexcept>

namespace dhv::test {

void FakeApp::emit(std::string_view event, const OJson& payload) {
  std::lock_guard lock(mu_);
  events_.push_back({std::string(event), payload});
}

Result<void, std::string> FakeApp::open_path(const std::string& path) {
  std::lock_guard lock(mu_);
  // A refused path is not recorded, so opened() lists successes only.
  if (!open_error.empty()) return err(open_error);
  opened_.push_back(path);
  return {};
}

Result<std::filesystem::path, std::error_code> FakeApp::executable_path() {
  if (exe_error) return err(exe_error);
  return exe;
}

std::vector<EmittedEvent> FakeApp::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<EmittedEvent> FakeApp::events_named(std::string_view name) const {
  std::lock_guard lock(mu_);
  std::vector<EmittedEvent> out;
  for (auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

std::vector<std::string> FakeApp::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

void FakeApp::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
  opened_.clear();
}

TempDir::TempDir() {
  auto base = std::filesystem::temp_directory_path() / "dhv-test-XXXXXX";
  std::string tmpl = base.string();
  // mkdtemp replaces the X characters in place, so it needs a writable string, and the path is
  // taken from it afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore write and search bits so read-only fixtures can be removed too.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Done before the iterator advances, since advancing is what opens this directory. Symlinks
    // are left out because chmod follows them and would change a target outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
  }
  chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the variable changes; an empty old_ means it was unset, which differs from set
  // to an empty string.
  if (const char* v = getenv(name_.c_str())) old_ = v;
  if (value)
    setenv(name_.c_str(), value->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    setenv(name_.c_str(), old_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

}  // namespace dhv::test
