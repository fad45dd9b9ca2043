// The embedded interface files and configuration: lookup, content types, corrupt entries, and the window's
// permission set.
#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include "shell/app_context.hpp"
#include "shell/permissions.hpp"

namespace dhv::shell {
namespace {

// Brotli streams of "hello page" and "body{}".
const unsigned char kPage[] = {0x8f, 0x04, 0x80, 0x68, 0x65, 0x6c, 0x6c,
                               0x6f, 0x20, 0x70, 0x61, 0x67, 0x65, 0x03};
const unsigned char kStyle[] = {0x8f, 0x02, 0x80, 0x62, 0x6f, 0x64, 0x79, 0x7b, 0x7d, 0x03};
// These are the first four bytes of kPage, so the stream breaks off before its end and cannot be
// decoded.
const unsigned char kBroken[] = {0x8f, 0x04, 0x80, 0x68};
// An entry stored as it is (a file already compressed in its own format): served byte for byte.
const unsigned char kRaw[] = {0x89, 'P', 'N', 'G', 0x00, 0x8f};

// A small stand-alone table for the lookup tests, with its paths in byte order: capitals come
// before small letters, so /Arrow.png precedes /about.html. Most rows share the same content,
// which is why the tests tell them apart by the returned key and not by the bytes. The last field
// says whether the bytes are Brotli and must be decoded before they are served.
const AssetEntry kTable[] = {
    {"/Arrow.png", kStyle, sizeof kStyle, true},
    {"/about.html", kStyle, sizeof kStyle, true},
    {"/assets/index-8nkaxUYM.js", kStyle, sizeof kStyle, true},
    {"/assets/index-BKtpAn-1.css", kStyle, sizeof kStyle, true},
    {"/broken.png", kBroken, sizeof kBroken, true},
    {"/docs/index.html", kStyle, sizeof kStyle, true},
    {"/index.html", kPage, sizeof kPage, true},
    {"/raw.png", kRaw, sizeof kRaw, false},
    {"/vite.svg", kStyle, sizeof kStyle, true},
};

// Requests are resolved to a table key by several rules. An exact path wins, %41 is decoded to A,
// /about finds /about.html, and /docs with or without its slash finds /docs/index.html. A path
// that matches nothing gets /index.html and not an error, so the page itself can handle it.
TEST(Assets, LookupRulesAndContentTypes) {
  struct Case {
    const char* path;
    const char* key;
    const char* type;
  };
  const Case cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/no/such/file", "/index.html", "text/html"},
      {"/assets/index-8nkaxUYM.js", "/assets/index-8nkaxUYM.js", "text/javascript"},
      {"/assets/index-BKtpAn-1.css", "/assets/index-BKtpAn-1.css", "text/css"},
      {"/Arrow.png", "/Arrow.png", "image/png"},
      {"/%41rrow.png", "/Arrow.png", "image/png"},
      {"/vite.svg", "/vite.svg", "image/svg+xml"},
      {"/about", "/about.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/arrow.png", "/index.html", "text/html"},  // keys are case-sensitive
  };
  for (const auto& c : cases) {
    auto served = serve_asset(kTable, c.path);
    ASSERT_TRUE(served) << c.path << ": " << served.error();
    // The key shows which row was chosen, so a fallback to the index page cannot pass for a direct
    // hit.
    EXPECT_EQ(served.value().key, c.key) << c.path;
    EXPECT_EQ(served.value().content_type, c.type) << c.path;
  }
  // The bytes come back decoded, not as the stored Brotli stream.
  EXPECT_EQ(serve_asset(kTable, "/").value().bytes, "hello page");

  // The interface's fonts and the other kinds a front-end build may emit, whatever the case of the extension.
  const std::pair<const char*, const char*> types[] = {
      {"/assets/inter-latin-400-normal-Dx4kXJAl.woff2", "font/woff2"},
      {"/assets/inter-latin-400-normal-BOOGhInR.woff", "font/woff"},
      {"/assets/cinzel-latin-700-normal.WOFF2", "font/woff2"},
      {"/assets/x.WOFF", "font/woff"},
      {"/index.HTML", "text/html"},
      {"/a.mjs", "text/javascript"},
      {"/a.json", "application/json"},
      {"/a.ico", "image/x-icon"},
      {"/a.webp", "image/webp"},
      {"/LICENSE", "application/octet-stream"},
      {"/a.bin", "application/octet-stream"},
  };
  // The type is worked out from the name alone: most of these paths are not in kTable. A name
  // without an extension, such as /LICENSE, and an unknown one, such as .bin, both get the general
  // binary type.
  for (const auto& [key, type] : types) EXPECT_EQ(content_type_for(key), type) << key;
  // This row is a .png marked as Brotli, and its content is decoded: the flag decides that, not
  // the extension.
  EXPECT_EQ(serve_asset(kTable, "/Arrow.png").value().bytes, "body{}");
  // The expected string is built with an explicit length because kRaw contains a zero byte, where
  // a plain C string would end after four of the six bytes.
  EXPECT_EQ(serve_asset(kTable, "/raw.png").value().bytes,
            std::string(reinterpret_cast<const char*>(kRaw), sizeof kRaw));
}

TEST(Assets, CorruptEntryOrMissingIndexIsAnError) {
  // An entry that is found but cannot be decoded is an error. It does not fall back to
  // /index.html, which would hide the damage behind a page of the wrong type.
  EXPECT_FALSE(serve_asset(kTable, "/broken.png"));
  const AssetEntry no_index[] = {{"/a.css", kStyle, sizeof kStyle, true}};
  // Nothing matches /b.css and there is no /index.html to fall back to, so the lookup has no
  // answer left. The next line shows that an exact match does not need the index.
  EXPECT_FALSE(serve_asset(no_index, "/b.css"));
  EXPECT_TRUE(serve_asset(no_index, "/a.css"));
}

// Checks the context built from the embedded data, not from kTable. The values are pinned exactly,
// so a change of the version, the window or the permission list has to be repeated here.
TEST(Assets, EmbeddedContextHasTheWindowAndAnIndexPage) {
  auto ctx = build_app_context();
  ASSERT_TRUE(ctx) << ctx.error();
  const auto& c = ctx.value().config;
  EXPECT_EQ(c.product_name, "Duskhollow");
  EXPECT_EQ(c.version, "0.27.3");
  EXPECT_EQ(c.window.title, "Duskhollow Launcher");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.width, 970.0);
  EXPECT_EQ(c.window.height, 700.0);
  EXPECT_FALSE(c.window.resizable);
  EXPECT_FALSE(c.window.maximizable);
  EXPECT_TRUE(c.identifier.ends_with(".launcher"));
  ASSERT_EQ(c.updater.endpoints.size(), 1u);
  // The endpoint still holds its {{target}} and {{current_version}} placeholders at this point:
  // building the context does not fill them in.
  EXPECT_TRUE(c.updater.endpoints[0].ends_with(
      "/api/launcher/update?target={{target}}&current_version={{current_version}}"));
  EXPECT_FALSE(c.icon_png.empty());
  // The count is exact, so granting one more operation or dropping one fails here even if no case
  // in the permission test below names it.
  EXPECT_EQ(ctx.value().permissions.allowed.size(), 92u);
  auto page = serve_asset(ctx.value().assets, "/");
  ASSERT_TRUE(page);
  // Finding readable markup shows that the index page was decoded as well as found.
  EXPECT_NE(page.value().bytes.find("<html"), std::string::npos);
}

// Walks the real embedded table and ties the storage form to the extension: pictures and fonts
// must be raw, page, script, style and vector files must be Brotli. Entries with other extensions
// are not checked.
TEST(Assets, EmbeddedImagesAreStoredAsTheyAreAndTextCompressed) {
  // Brotli gains nothing on a PNG, and decoding it would cost each request of the picture.
  int images = 0;
  for (const auto& e : embedded_assets()) {
    std::string_view path = e.path;
    bool image = path.ends_with(".png") || path.ends_with(".woff2") || path.ends_with(".woff");
    bool text =
        path.ends_with(".html") || path.ends_with(".js") || path.ends_with(".css") || path.ends_with(".svg");
    if (image) {
      ++images;
      EXPECT_FALSE(e.brotli) << path;
    }
    if (text) {
      EXPECT_TRUE(e.brotli) << path;
    }
  }
  // Without this the loop would also pass on a table that holds no pictures or fonts.
  EXPECT_GT(images, 0);
  auto background = serve_asset(embedded_assets(), "/GameBackground.png");
  ASSERT_TRUE(background);
  EXPECT_EQ(background.value().content_type, "image/png");
  // The served bytes begin with the eight-byte PNG signature, so the picture reaches the page in
  // its own format.
  EXPECT_TRUE(background.value().bytes.starts_with("\x89PNG\r\n\x1a\n"));
}

// A call is allowed only if the operation is granted, the window is main, the origin is local and,
// for open_url, the address fits the scope. The cases break one condition at a time:
// plugin:log|log passes from main, but fails from another window or from a non-local origin.
TEST(Permissions, GrantWindowOriginAndUrlScope) {
  auto ctx = build_app_context();
  ASSERT_TRUE(ctx);
  const PermissionSet& p = ctx.value().permissions;
  struct Case {
    const char* op;
    const char* window;
    bool local;
    // No value means the call carried no address. That is fine for an operation without a scope,
    // but open_url is then refused.
    std::optional<std::string> url;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:log|log", "main", true, std::nullopt, true},
      {"plugin:event|listen", "main", true, std::nullopt, true},
      {"plugin:process|exit", "main", true, std::nullopt, true},
      {"plugin:opener|open_url", "main", true, "https://duskhollow.example/news", true},
      {"plugin:opener|open_url", "main", true, "http://x", true},
      {"plugin:opener|open_url", "main", true, "mailto:help@duskhollow.example", true},
      {"plugin:opener|open_url", "main", true, "tel:+100", true},
      {"plugin:opener|open_url", "main", true, "file:///etc/passwd", false},
      {"plugin:opener|open_url", "main", true, "javascript:alert(1)", false},
      // Schemes are matched in any letter case; the rest of the scope rule holds as it is.
      {"plugin:opener|open_url", "main", true, "HTTPS://example.com/x", true},
      {"plugin:opener|open_url", "main", true, "hTtP://x", true},
      {"plugin:opener|open_url", "main", true, "MailTo:help@duskhollow.example", true},
      {"plugin:opener|open_url", "main", true, "TEL:+100", true},
      {"plugin:opener|open_url", "main", true, "FILE:///etc/passwd", false},
      {"plugin:opener|open_url", "main", true, "JavaScript:alert(1)", false},
      {"plugin:opener|open_url", "main", true, "HTTPS:example.com", false},
      {"plugin:opener|open_url", "main", true, "HTTPX://example.com", false},
      {"plugin:opener|open_url", "main", true, std::nullopt, false},
      {"plugin:opener|open_path", "main", true, std::nullopt, false},
      {"plugin:process|restart", "main", true, std::nullopt, false},
      {"plugin:updater|check", "main", true, std::nullopt, false},
      {"plugin:updater|install", "main", true, std::nullopt, false},
      {"plugin:window|set_size", "main", true, std::nullopt, false},
      {"plugin:window|maximize", "main", true, std::nullopt, false},
      {"plugin:window|close", "main", true, std::nullopt, false},
      {"plugin:log|log", "other", true, std::nullopt, false},
      {"plugin:log|log", "main", false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto r = p.check(c.op, c.window, c.local, c.url);
    EXPECT_EQ(r.ok(), c.allowed) << c.op << " " << c.url.value_or("");
    if (!r) {
      // The refusal names only the operation. The text is the same whether the grant, the window,
      // the origin or the address was at fault.
      EXPECT_EQ(r.error(), std::string("Command ") + c.op + " not allowed by ACL");
    }
  }
}

}  // namespace
}  // namespace dhv::shell
