// A root planted in the system's certificate store (its CA file, its CA directory and the variables that name
// them) is trusted by nothing that fetches from outside: each kind of client refuses a loopback TLS server
// whose certificate only that root vouches for. The store is replaced in a mount namespace of this process.
//
// The fixtures in support/planted_root: an EC P-256 root "Planted Test Root" and a server certificate for
// 127.0.0.1 and localhost signed by it, both valid from 2000 to 2100. Its subject hash, the name OpenSSL
// looks up in a CA directory, is 21a0a6ac.
#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "accounts/account_client.hpp"
#include "core/game_state.hpp"
#include "launch/runtime.hpp"
#include "launch/updater_client.hpp"
#include "patch/download.hpp"
#include "patch/manifest.hpp"
#include "platform/http.hpp"
#include "shell/news_fetch.hpp"
#include "support/fake_app.hpp"
#include "support/http_server.hpp"
#include "support/minisign_tool.hpp"

namespace dhv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kFixtures = fs::path(DHV_SOURCE_DIR) / "tests" / "support" / "planted_root";
constexpr const char* kSystemCaDir = "/etc/ssl/certs";
constexpr const char* kVerifyFailure = "SSL certificate problem";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

// Replaces the system's CA directory (and with it the CA file inside it) for this process only, and points
// the variables OpenSSL and the curl tool read at the planted root too. Needs a single-threaded process: a
// mount namespace is private to a process's whole file-system context. Answers why it could not, or nothing.
struct Plant {
  fs::path dir;
  std::optional<std::string> failure;
  bool not_permitted = false;
};

Plant plant_system_root() {
  Plant p;
  char pattern[] = "/tmp/dhv-planted-store-XXXXXX";
  if (!mkdtemp(pattern)) return {{}, fmt::format("mkdtemp: {}", std::strerror(errno)), false};
  p.dir = pattern;
  const std::string root = read_file(kFixtures / "root.pem");
  if (!write_text(p.dir / "ca-certificates.crt", root) || !write_text(p.dir / "21a0a6ac.0", root)) {
    p.failure = "could not write the planted store";
    return p;
  }
  if (unshare(CLONE_NEWNS) != 0) {
    // Not root: a user namespace of our own grants the mount.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (errno != EPERM || unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      p.not_permitted = errno == EPERM;
      p.failure = fmt::format("unshare: {}", std::strerror(errno));
      return p;
    }
    write_text("/proc/self/setgroups", "deny");
    write_text("/proc/self/uid_map", fmt::format("0 {} 1", uid));
    write_text("/proc/self/gid_map", fmt::format("0 {} 1", gid));
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount(p.dir.c_str(), kSystemCaDir, nullptr, MS_BIND, nullptr) != 0) {
    p.not_permitted = errno == EPERM;
    p.failure = fmt::format("mount: {}", std::strerror(errno));
    return p;
  }
  setenv("SSL_CERT_DIR", p.dir.c_str(), 1);
  setenv("SSL_CERT_FILE", (p.dir / "ca-certificates.crt").c_str(), 1);
  setenv("CURL_CA_BUNDLE", (p.dir / "ca-certificates.crt").c_str(), 1);
  return p;
}

// HTTPS on 127.0.0.1 with the planted root's server certificate: every GET and POST answers 200 with a small
// JSON body and is counted. A request refused in the TLS handshake is never counted.
class PlantedTlsServer : public test::TestHttpServer {
 public:
  PlantedTlsServer()
      : TestHttpServer({.tls_certificate = kFixtures / "server.pem", .tls_key = kFixtures / "server.key"}) {
    serve_content("*", "{}", "application/json");
  }
  std::string base() const { return base_url(); }
  int requests() const { return static_cast<int>(total_requests()); }
};

// A GET through libcurl with its compiled-in defaults, or with the CA file cleared so that only the CA
// directory is read: what the system's store trusts.
long system_store_get(const std::string& url, bool directory_only) {
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  if (directory_only) curl_easy_setopt(h, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  long status = 0;
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  return status;
}

class SystemStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { plant_ = new Plant(plant_system_root()); }
  static void TearDownTestSuite() {
    if (plant_->failure == std::nullopt) umount2(kSystemCaDir, MNT_DETACH);
    std::error_code ec;
    if (!plant_->dir.empty()) fs::remove_all(plant_->dir, ec);
    delete plant_;
  }
  void SetUp() override {
    if (plant_->not_permitted) GTEST_SKIP() << "no mount namespace can be made here: " << *plant_->failure;
    ASSERT_EQ(plant_->failure, std::nullopt);
    ASSERT_TRUE(server_.valid());
  }

  launch::Updater updater(std::string endpoint) {
    launch::UpdaterConfig config;
    config.endpoints = {std::move(endpoint)};
    config.pubkey = key_.public_key_config();
    config.current_version = "0.27.3";
    return launch::Updater::build(config).value();
  }

  static Plant* plant_;
  PlantedTlsServer server_;
  test::TempDir tmp_;
  test::MinisignKey key_{tmp_.path(), "feed"};
  test::FakeApp app_;
  core::GameStateManager manager_{app_};
};
Plant* SystemStore::plant_ = nullptr;

TEST_F(SystemStore, PlantedRootIsTrustedByTheSystemStoreAndByTheTestSeamOnly) {
  // The plant took: libcurl's own defaults, the CA file or the CA directory alone, reach the server.
  EXPECT_EQ(system_store_get(server_.base() + "/probe", false), 200);
  EXPECT_EQ(system_store_get(server_.base() + "/probe", true), 200);
  // A request handed the root reaches it too: the refusals below are the trust store's.
  http::Request req;
  req.url = server_.base() + "/probe";
  req.ca_bundle = read_file(kFixtures / "root.pem");
  auto seam = http::Client().perform(req);
  ASSERT_TRUE(seam.ok()) << format_error_chain(seam.error().chain);
  EXPECT_EQ(seam->status, 200);
  EXPECT_EQ(server_.requests(), 3);
  // The same request without it: the built-in set.
  req.ca_bundle.reset();
  auto refused = http::Client().perform(req);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(format_error_chain(refused.error().chain).find(kVerifyFailure), std::string::npos)
      << format_error_chain(refused.error().chain);
  EXPECT_EQ(server_.requests(), 3);
}

TEST_F(SystemStore, EveryClientRefusesAServerOnlyThePlantedRootVouchesFor) {
  // `run` gets the server's origin and answers "ok: ..." or "error: ...". Retry pauses are shortened; the
  // trusted roots are each client's default.
  struct Call {
    const char* name;
    std::function<std::string(const std::string& base)> run;
    const char* refusal;  // part of the answer
  };
  const Call calls[] = {
      {"account service",
       [](const std::string& base) {
         auto client = accounts::AccountClient::build({base + "/api", accounts::kAccountRequestTimeout});
         auto r = accounts::account_http_request(client, accounts::Me{"token"});
         return r ? fmt::format("ok: status {}", r->status) : "error: " + r.error().message;
       },
       "error: Unable to connect to the account service"},
      {"news feed",
       [](const std::string& base) {
         auto r = shell::fetch_rss(base + "/news.xml");
         return r ? "ok: " + *r : "error: " + r.error().message;
       },
       kVerifyFailure},
      {"update feed",
       [this](const std::string& base) {
         auto r = updater(base + "/update").check();
         return r ? std::string("ok") : "error: " + format_error_chain(r.error());
       },
       kVerifyFailure},
      {"launcher update download",
       [this](const std::string& base) {
         launch::OfferedUpdate offer;
         offer.version = "0.28.0";
         offer.download_url = base + "/Duskhollow.AppImage";
         offer.signature = key_.sign("{}");
         auto r = updater(base + "/update").download(offer, nullptr, nullptr);
         return r ? std::string("ok") : "error: " + format_error_chain(r.error());
       },
       kVerifyFailure},
      {"manifest",
       [this](const std::string& base) {
         patch::ManifestFetchOptions options;
         options.retry_pause = 1ms;
         auto r = patch::open_manifest(base + "/manifest.json", manager_, options);
         return r ? std::string("ok") : "error: " + r.error().to_string();
       },
       kVerifyFailure},
      {"bundle download",
       [this](const std::string& base) {
         patch::BundleAnalysis analysis;
         analysis.bundles_to_download = {"1"};
         const fs::path bundles = tmp_.path() / ".bundles";
         fs::create_directories(bundles);
         std::atomic<bool> cancel{false};
         std::atomic<std::uint64_t> downloaded{0}, stored{0};
         patch::DownloadOptions options;
         options.first_pause = 1ms;
         auto r = patch::download_bundles_parallel(analysis, bundles.string(), base + "/chunks", cancel,
                                                   downloaded, stored, nullptr, 1, options);
         return r ? std::string("ok") : "error: " + r.error().to_string();
       },
       kVerifyFailure},
      {"umu-run archive",
       [](const std::string& base) {
         http::RetryOptions options;
         options.first_pause = 1ms;
         auto r = launch::default_archive_fetcher(options)(base + "/umu-launcher.tar");
         return r ? std::string("ok") : "error: " + r.error().to_string();
       },
       kVerifyFailure},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.name);
    const std::string answer = call.run(server_.base());
    EXPECT_NE(answer.find(call.refusal), std::string::npos) << answer;
    EXPECT_EQ(server_.requests(), 0) << "a request got past the handshake";
  }
}

}  // namespace
}  // namespace dhv
