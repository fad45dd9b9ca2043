// dhv-patch: one patch run from the command line, through exactly the code of the launcher's `patch` command,
// with DIR as the install directory. Every game_state_changed, patching_error and patching_done event is
// printed as one JSON line on standard output; logs go to standard error.
//
// Exit status: 0 when the run ends Ready with the requested version, 1 in any other final state, 2 on bad
// arguments.

#include <stdlib.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/database.hpp"
#include "core/game_state.hpp"
#include "core/paths.hpp"
#include "patch/patch_run.hpp"
#include "patch/source_urls.hpp"
#include "patch/worker_count.hpp"
#include "platform/log.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: dhv-patch --install-dir DIR --slug SLUG --version V --manifest-url URL --chunks-url URL "
    "[--validate] [--patch-workers N]\n";

struct Options {
  fs::path install_dir;
  std::string slug, version, manifest_url, chunks_url;
  bool validate = false;
};

std::optional<Options> parse_args(int argc, char** argv) {
  Options o;
  bool have[5] = {};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--validate") {
      o.validate = true;
      continue;
    }
    if (a.rfind("--patch-workers=", 0) == 0) continue;  // read by main with the launcher's own rule
    if (i + 1 >= argc) return std::nullopt;
    std::string v = argv[++i];
    if (a == "--install-dir") {
      o.install_dir = v, have[0] = true;
    } else if (a == "--slug") {
      o.slug = v, have[1] = true;
    } else if (a == "--version") {
      o.version = v, have[2] = true;
    } else if (a == "--manifest-url") {
      o.manifest_url = v, have[3] = true;
    } else if (a == "--chunks-url") {
      o.chunks_url = v, have[4] = true;
    } else if (a != "--patch-workers") {
      return std::nullopt;
    }
  }
  for (bool h : have)
    if (!h) return std::nullopt;
  if (o.install_dir.empty()) return std::nullopt;
  return o;
}

class StderrSink : public dhv::log::Sink {
 public:
  void write(dhv::log::Level level, std::string_view target, std::string_view message) override {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &tm);
    std::lock_guard lock(mu_);
    std::cerr << stamp << '[' << dhv::log::level_name(level) << "][" << target << "] " << message << '\n';
  }

 private:
  std::mutex mu_;
};

// The shell's stand-in: events become JSON lines; the "executable" lives in the install directory, which
// makes the launcher's own install-directory rule pick DIR.
class CliApp : public dhv::AppHandle {
 public:
  explicit CliApp(fs::path install_dir) : install_dir_(std::move(install_dir)) {}

  void emit(std::string_view event, const dhv::OJson& payload) override {
    dhv::OJson line;
    line["event"] = std::string(event);
    line["payload"] = payload;
    std::lock_guard lock(mu_);
    std::string text = dhv::dump_json(line);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  dhv::Result<void, std::string> open_path(const std::string&) override {
    return dhv::err(std::string("dhv-patch opens nothing"));
  }
  dhv::Result<fs::path, std::error_code> executable_path() override { return install_dir_ / "dhv-patch"; }

 private:
  fs::path install_dir_;
  std::mutex mu_;
};

}  // namespace

int main(int argc, char** argv) {
  auto opts = parse_args(argc, argv);
  if (!opts) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  dhv::log::add_sink(std::make_shared<StderrSink>());
  // An AppImage environment would steer the install directory elsewhere.
  ::unsetenv("APPIMAGE");
  ::unsetenv("OWD");

  std::error_code ec;
  fs::create_directories(opts->install_dir, ec);
  fs::path dir = fs::absolute(opts->install_dir, ec);
  if (ec) {
    std::fprintf(stderr, "dhv-patch: cannot use install directory %s: %s\n", opts->install_dir.c_str(),
                 ec.message().c_str());
    return 2;
  }
  CliApp app(dir);
  auto install = dhv::core::get_install_dir(app);
  if (!install || fs::weakly_canonical(*install) != fs::weakly_canonical(dir)) {
    std::fprintf(stderr, "dhv-patch: install directory %s is not writable\n", dir.c_str());
    return 1;
  }
  {
    auto db = dhv::core::open_launcher_db();
    if (!db) {
      std::fprintf(stderr, "dhv-patch: %s\n", db.error().c_str());
      return 1;
    }
    if (auto r = dhv::core::create_launcher_tables(*db); !r) {
      std::fprintf(stderr, "dhv-patch: %s\n", r.error().c_str());
      return 1;
    }
  }

  dhv::patch::PatchJob job;
  job.slug = opts->slug;
  job.version = opts->version;
  job.manifest_url = opts->manifest_url;
  job.chunks_url = opts->chunks_url;
  job.validate = opts->validate;
  // Read once here by the launcher's own rules: the override from the whole command line, the mode from the
  // environment.
  job.patch_workers = dhv::patch::parse_patch_workers(std::vector<std::string>(argv, argv + argc));
  job.local_server = dhv::patch::is_local_server_mode();
  auto r = dhv::patch::patch_command(app, std::move(job));
  if (!r) {
    std::fprintf(stderr, "dhv-patch: %s\n", r.error().c_str());
    return 1;
  }
  auto state = dhv::core::get_current_state();
  const auto* ready = state ? std::get_if<dhv::core::state::Ready>(&*state) : nullptr;
  return ready && ready->version == opts->version ? 0 : 1;
}
