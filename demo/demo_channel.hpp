// The demo's game channel: two synthetic versions of the game, the one currently offered, and the development
// patch server of local-server mode (manifest and bundles on 127.0.0.1:8080), optionally throttled so the
// progress bar has something to show.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gamegen/game_builder.hpp"

namespace httplib {
class Server;
}

namespace dhv::demo {

inline constexpr const char* kFirstVersion = "1.0.0";
inline constexpr const char* kNextVersion = "1.1.0";

struct ChannelOptions {
  std::filesystem::path data_dir;          // the versions are (re)built under data_dir/versions
  std::size_t file_count = 32;             // files of the first version
  std::uint64_t max_file_size = 2u << 20;  // bytes
  std::uint64_t rate_per_connection = 0;   // bundle bytes per second and connection; 0 = unthrottled
  int patch_port = 8080;                   // the fixed port of local-server mode
  std::chrono::seconds wait_for_port{5};   // how long to wait for another server to free a port
};

class DemoChannel {
 public:
  // Builds both versions and starts the patch server; throws std::runtime_error when the port stays busy.
  explicit DemoChannel(ChannelOptions options);
  ~DemoChannel();
  DemoChannel(const DemoChannel&) = delete;
  DemoChannel& operator=(const DemoChannel&) = delete;

  std::string offered() const;  // the version the version list names
  void publish_next();          // offers the next version from now on
  void reset();                 // offers the first version again
  const gamegen::GameVersion& version(const std::string& name) const;
  std::vector<std::string> requested_bundles() const;  // ids in the order they were asked for
  std::string manifest_url() const;
  std::string chunks_url() const;

 private:
  void serve_bundle(const std::string& id, void* response);

  ChannelOptions options_;
  gamegen::GameVersion first_;
  gamegen::GameVersion next_;
  mutable std::mutex mu_;
  bool next_offered_ = false;
  std::vector<std::string> requested_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

}  // namespace dhv::demo
