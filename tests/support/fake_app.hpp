// A test AppHandle: records every emitted event and every opened path; the executable path is settable.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/app_handle.hpp"

namespace dhv::test {

struct EmittedEvent {
  std::string name;
  OJson payload;
};

class FakeApp : public AppHandle {
 public:
  void emit(std::string_view event, const OJson& payload) override;
  Result<void, std::string> open_path(const std::string& path) override;
  Result<std::filesystem::path, std::error_code> executable_path() override;
  std::optional<std::filesystem::path> app_data_dir() override { return app_data; }

  std::vector<EmittedEvent> events() const;
  std::vector<EmittedEvent> events_named(std::string_view name) const;
  std::vector<std::string> opened() const;
  void clear();

  // Settable behaviour.
  std::filesystem::path exe = "/usr/local/bin/dhv_launcher";
  std::error_code exe_error;  // non-zero: executable_path fails with it
  std::string open_error;     // non-empty: open_path fails with it
  std::optional<std::filesystem::path> app_data;

 private:
  mutable std::mutex mu_;
  std::vector<EmittedEvent> events_;
  std::vector<std::string> opened_;
};

// A fresh temporary directory, removed with everything below it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace dhv::test
