/*
 * Builds two versions of the game on disk and serves them from a background HTTP thread on
 * loopback. The constructor builds the first version, derives the next from it, registers the
 * routes, binds the port and starts the thread last. From then on both versions stay unchanged, so
 * request threads read them without a lock, while mu_ guards the offered flag and the log of
 * requested bundles. The flag only selects which manifest goes out; bundles of both versions can
 * be fetched whatever is offered.
 */
#include "demo_channel.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <fstream>
#include <regex>
#include <stdexcept>

#include "port_wait.hpp"

namespace fs = std::filesystem;

namespace dhv::demo {
namespace {

gamegen::GameVersion build_first(const fs::path& root, const ChannelOptions& o) {
  gamegen::BuildOptions b;
  // The fixed seed makes equal options give equal content. The smallest size is a sixteenth of the
  // largest, so the default 2 MiB gives files from 128 KiB up.
  b.seed = 20240611;
  b.file_count = o.file_count;
  b.max_file_size = o.max_file_size;
  b.min_file_size = o.max_file_size / 16;
  return gamegen::build_version(root / kFirstVersion, b);
}

// The next version keeps the game executable (the launch needs it) and carries some files over unchanged and
// some as copies of old ones, so an update reuses what is on disk.
gamegen::GameVersion build_next(const fs::path& root, const gamegen::GameVersion& first) {
  // The seed decides which files the delta drops, so a try that loses dhv.exe is repeated with the
  // next seed, from 7 up to 65 before it gives up.
  for (std::uint64_t seed = 7;; ++seed) {
    gamegen::VersionDelta delta;
    delta.seed = seed;
    // A failed try leaves hard links to the first version's files here. Without this removal the
    // next try could open such a link with O_TRUNC and empty the first version's own file.
    fs::remove_all(root / kNextVersion);
    auto next = gamegen::build_next_version(first, root / kNextVersion, delta);
    if (next.find("dhv.exe") != nullptr) return next;
    if (seed > 64) throw std::runtime_error("could not build a next version that keeps dhv.exe");
  }
}

}  // namespace

DemoChannel::DemoChannel(ChannelOptions options)
    : options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
  const fs::path root = options_.data_dir / "versions";
  fs::remove_all(root);
  fs::create_directories(root);
  first_ = build_first(root, options_);
  next_ = build_next(root, first_);

  server_->Get("/local.manifest", [this](const httplib::Request&, httplib::Response& res) {
    const auto& v = version(offered());
    res.set_content(v.manifest_text(), "application/json");
  });
  server_->Get(
      R"(/chunks/([0-9a-f]{1,32})\.bin)",
      [this](const httplib::Request& req, httplib::Response& res) { serve_bundle(req.matches[1], &res); });

  // As for the account service: no reply waits for the client's delayed acknowledgement.
  server_->set_tcp_nodelay(true);
  // Binding comes before the thread starts, so an exception here leaves no running std::thread to
  // be destroyed, which would end the process.
  bind_loopback(
      *server_, options_.patch_port, options_.wait_for_port,
      fmt::format("port {} on 127.0.0.1 is in use (local-server mode needs it)", options_.patch_port));
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

DemoChannel::~DemoChannel() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string DemoChannel::offered() const {
  std::lock_guard lock(mu_);
  return next_offered_ ? kNextVersion : kFirstVersion;
}

void DemoChannel::publish_next() {
  std::lock_guard lock(mu_);
  next_offered_ = true;
}

void DemoChannel::reset() {
  std::lock_guard lock(mu_);
  next_offered_ = false;
}

const gamegen::GameVersion& DemoChannel::version(const std::string& name) const {
  return name == kNextVersion ? next_ : first_;
}

std::vector<std::string> DemoChannel::requested_bundles() const {
  std::lock_guard lock(mu_);
  return requested_;
}

std::string DemoChannel::manifest_url() const {
  return fmt::format("http://127.0.0.1:{}/local.manifest", options_.patch_port);
}

std::string DemoChannel::chunks_url() const {
  return fmt::format("http://127.0.0.1:{}/chunks", options_.patch_port);
}

void DemoChannel::serve_bundle(const std::string& id, void* response) {
  auto& res = *static_cast<httplib::Response*>(response);
  {
    std::lock_guard lock(mu_);
    // Logged before the lookup, so ids that end in a 404 are listed too.
    requested_.push_back(id);
  }
  // A bundle is named by the checksum of its content, so where both versions hold an id either
  // copy will do.
  fs::path file = next_.bundle_path(id);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) file = first_.bundle_path(id);
  auto size = fs::file_size(file, ec);
  if (ec) {
    res.status = 404;
    res.set_content("no such bundle", "text/plain");
    return;
  }
  // The provider runs after this handler has returned and is kept in a copyable std::function, so
  // the stream is held by shared_ptr.
  auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
  const std::uint64_t rate = options_.rate_per_connection;
  res.set_content_provider(size, "application/octet-stream",
                           [in, rate](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             constexpr std::size_t kPiece = 16 * 1024;
                             std::string buf(std::min(length, kPiece), '\0');
                             in->seekg(static_cast<std::streamoff>(offset));
                             in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                             auto n = static_cast<std::size_t>(in->gcount());
                             if (n == 0) return false;
                             // At 65536 bytes per second a full piece of 16384 bytes sleeps 250000
                             // microseconds. A rate of zero skips the division.
                             if (rate > 0)
                               std::this_thread::sleep_for(std::chrono::microseconds(n * 1'000'000 / rate));
                             return sink.write(buf.data(), n);
                           });
}

}  // namespace dhv::demo
