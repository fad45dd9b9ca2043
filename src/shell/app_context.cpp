/*
 * Turns the tables embedded in the executable into one AppContext. build_app_context() parses the
 * configuration, then the permissions, and then adds what the JSON does not hold: the icon bytes,
 * the update endpoint and the outside origins. The first step to fail ends the build with its
 * error text, so a caller gets a complete context or none.
 */
#include "shell/app_context.hpp"

#include <regex>

#include "platform/json.hpp"
#include "shell/assets.hpp"

namespace dhv::shell {
namespace {

// A key that is not in the table gives empty text. The view points into the embedded data and owns
// nothing.
std::string_view table_text(std::string_view key) {
  const AssetEntry* e = find_asset(embedded_config(), key);
  if (e == nullptr) return {};
  return {reinterpret_cast<const char*>(e->data), e->size};
}

}  // namespace

Result<AppConfig, std::string> parse_app_config(std::string_view json_text) {
  auto parsed = parse_json(json_text);
  if (!parsed) return err("Invalid application configuration: " + parsed.error());
  // at() throws on a missing key and get() on a wrong type; the handler below turns both into an
  // error text.
  try {
    const Json& j = parsed.value();
    AppConfig c;
    c.product_name = j.at("productName").get<std::string>();
    c.version = j.at("version").get<std::string>();
    c.identifier = j.at("identifier").get<std::string>();
    // "package" must be present, but "bundleType" may be left out and is then empty.
    c.bundle_type = j.at("package").value("bundleType", "");
    const Json& w = j.at("window");
    c.window.label = w.at("label").get<std::string>();
    c.window.url = w.at("url").get<std::string>();
    c.window.title = w.at("title").get<std::string>();
    c.window.width = w.at("width").get<double>();
    c.window.height = w.at("height").get<double>();
    c.window.resizable = w.at("resizable").get<bool>();
    c.window.maximizable = w.at("maximizable").get<bool>();
    const Json& u = j.at("plugins").at("updater");
    c.updater.pubkey = u.at("pubkey").get<std::string>();
    static const std::regex semver(
        R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$)");
    // "1.2.3-beta+5" matches; "1.2" lacks a part and "1.02.3" has a leading zero, so both are
    // refused.
    if (!std::regex_match(c.version, semver)) return err("Invalid application version: " + c.version);
    if (c.window.width <= 0 || c.window.height <= 0) return err(std::string("Invalid window size"));
    return c;
  } catch (const std::exception& e) {
    return err(std::string("Invalid application configuration: ") + e.what());
  }
}

Result<AppContext, std::string> build_app_context() {
  auto config = parse_app_config(table_text("/app.json"));
  if (!config) return err(std::move(config.error()));
  auto permissions = parse_permissions(table_text("/permissions.json"));
  if (!permissions) return err(std::move(permissions.error()));
  AppContext ctx{std::move(config.value()), std::move(permissions.value()), embedded_assets(),
                 build_config::origins()};
  // A missing icon is not an error: icon_png is then empty.
  ctx.config.icon_png = std::string(table_text("/icons/32x32.png"));
  ctx.config.updater.endpoints = {std::string(ctx.origins.update_endpoint)};
  if (find_asset(ctx.assets, "/index.html") == nullptr)
    return err(std::string("The interface has no index.html"));
  return ctx;
}

}  // namespace dhv::shell
