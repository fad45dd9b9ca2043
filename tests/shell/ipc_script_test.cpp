// The script the page gets with the bridge hands it the origins exactly and frozen.
#include "shell/ipc_script.hpp"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include "platform/json.hpp"
#include "shell/app_context.hpp"
#include "shell/gobject_ptr.hpp"

namespace dhv::shell {
namespace {

// Runs the bridge script in a bare JavaScript context standing in for the page and answers what the page's
// expression gives, as text.
std::string run_in_page(const std::string& script, const char* expression) {
  // Each call builds a new JavaScript context, so nothing the script leaves behind, frozen objects
  // included, carries over to the next expression or case.
  GObjectPtr<JSCContext> page(jsc_context_new());
  // The expressions reach the bridge through window, a name a bare JavaScriptCore context lacks;
  // without this alias they would throw a ReferenceError.
  GObjectPtr<JSCValue> window(jsc_context_evaluate(page.get(), "var window = globalThis;", -1));
  GObjectPtr<JSCValue> injected(jsc_context_evaluate(page.get(), script.c_str(), -1));
  // Checked before the expression runs, so a script that does not parse or run comes back as
  // "threw ..." and cannot be mistaken for the expected "true".
  if (JSCException* e = jsc_context_get_exception(page.get()))
    return std::string("threw ") + jsc_exception_get_message(e);
  GObjectPtr<JSCValue> value(jsc_context_evaluate(page.get(), expression, -1));
  if (JSCException* e = jsc_context_get_exception(page.get()))
    return std::string("threw ") + jsc_exception_get_message(e);
  GCharPtr text(jsc_value_to_string(value.get()));
  return text.p;
}

TEST(IpcScript, HandsThePageTheOriginsExactlyAndFrozen) {
  auto ctx = build_app_context();
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(ctx.value().origins.account_origin, build_config::origins().account_origin);
  struct Case {
    const char* name;
    build_config::Origins origins;
  };
  const Case cases[] = {
      {"this program's", ctx.value().origins},
      {"loopback", {"http://127.0.0.1:47616", "http://127.0.0.1:47616", "127.0.0.1", "unused"}},
      {"awkward text", {"\"quoted\" \\ </script>", "caf\xC3\xA9 \xE2\x80\xA8 line", "x'); alert(1); ('", ""}},
  };
  for (const auto& c : cases) {
    const std::string script = ipc_script(c.origins);
    const Json want = {{"accountOrigin", c.origins.account_origin},
                       {"siteOrigin", c.origins.site_origin},
                       {"webDomain", c.origins.web_domain}};
    // The page's value is compared after parsing, so the way the script escapes its strings does
    // not matter. An extra member would break the equality as well, so the page gets just these
    // three.
    auto seen = parse_json(run_in_page(script, "JSON.stringify(window.__DHV_IPC__.origins)"));
    ASSERT_TRUE(seen) << c.name;
    EXPECT_EQ(seen.value(), want) << c.name;
    // Object.isFrozen looks only one level deep, which is enough here because the members are
    // strings.
    EXPECT_EQ(run_in_page(script,
                          "Object.isFrozen(window.__DHV_IPC__.origins) && "
                          "typeof window.__DHV_IPC__.invoke === 'function'"),
              "true")
        << c.name;
  }
}

}  // namespace
}  // namespace dhv::shell
