// The application context: the embedded configuration, the window's permission set, the interface files and
// the outside origins, assembled once at start-up from what the build embedded and linked.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "dhv/build_config.hpp"
#include "platform/result.hpp"
#include "shell/asset_table.hpp"
#include "shell/permissions.hpp"

namespace dhv::shell {

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title;
  double width = 970.0;
  double height = 700.0;
  bool resizable = false;
  bool maximizable = false;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // from the program's origins, not from the embedded configuration
  std::string pubkey;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string bundle_type;
  WindowConfig window;
  UpdaterConfig updater;
  std::string icon_png;  // the window icon's PNG bytes
};

struct AppContext {
  AppConfig config;
  PermissionSet permissions;
  std::span<const AssetEntry> assets;
  build_config::Origins origins;  // this program's outside origins, handed to the page with the bridge
};

// Parses the configuration text; every value is checked (the version as a semantic version).
Result<AppConfig, std::string> parse_app_config(std::string_view json_text);
// Builds the context from the tables embedded in this executable.
Result<AppContext, std::string> build_app_context();

}  // namespace dhv::shell
