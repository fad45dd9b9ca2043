/*
 * Parses, prints and orders semantic versions. SemVer::parse cuts the build part off first, then
 * the pre-release part, and reads what is left as three numbers; any error is wrapped with the
 * full text. The comparison relies on what parsing refuses: as numeric identifiers have no leading
 * zeros, compare_ident can order them by length and then as text, without converting them.
 */
#include "platform/semver.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <tuple>

#include "platform/strings.hpp"

namespace dhv {
namespace {

bool is_digits(std::string_view s) {
  // all_of is true for an empty range, so empty text has to be ruled out separately.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

Result<std::uint64_t, std::string> parse_number(std::string_view s, std::string_view what) {
  if (!is_digits(s)) return err(fmt::format("invalid {} number \"{}\"", what, s));
  // "0" is valid, "01" is not.
  if (s.size() > 1 && s[0] == '0') return err(fmt::format("{} number \"{}\" has a leading zero", what, s));
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The text is known to be all digits, so failure here means overflow: 18446744073709551615 fits
  // and one more does not.
  if (ec != std::errc() || end != s.data() + s.size())
    return err(fmt::format("{} number \"{}\" is too large", what, s));
  return v;
}

// Pre-release identifiers may not be numeric with a leading zero; build identifiers may.
Result<std::vector<std::string>, std::string> parse_idents(std::string_view s, bool pre) {
  std::vector<std::string> out;
  for (auto id : split(s, '.')) {
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char))
      return err(fmt::format("invalid {} identifier \"{}\"", pre ? "pre-release" : "build", id));
    if (pre && is_digits(id) && id.size() > 1 && id[0] == '0')
      return err(fmt::format("pre-release identifier \"{}\" has a leading zero", id));
    out.emplace_back(id);
  }
  return out;
}

std::strong_ordering compare_ident(const std::string& a, const std::string& b) {
  bool an = is_digits(a), bn = is_digits(b);
  if (an && bn) {
    // No leading zeros, so a longer numeric identifier is the larger one.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  // A numeric identifier ranks below one with letters or hyphens, so 1.0.0-1 comes before
  // 1.0.0-alpha.
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  // Byte order decides, so upper case sorts first: "Beta" is less than "alpha".
  return a.compare(b) <=> 0;
}

}  // namespace

Result<SemVer, std::string> SemVer::parse(std::string_view text) {
  std::string_view rest = text;
  SemVer v;
  // '+' must be looked for before '-', because build identifiers may contain hyphens: in 1.0.0+a-b
  // there is no pre-release part.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    auto build = parse_idents(rest.substr(plus + 1), false);
    if (!build) return err(fmt::format("invalid version \"{}\": {}", text, build.error()));
    v.build = std::move(build.value());
    rest = rest.substr(0, plus);
  }
  // Only the first hyphen separates, so 1.2.3-rc-1 has the single identifier "rc-1".
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    auto pre = parse_idents(rest.substr(dash + 1), true);
    if (!pre) return err(fmt::format("invalid version \"{}\": {}", text, pre.error()));
    v.pre = std::move(pre.value());
    rest = rest.substr(0, dash);
  }
  auto core = split(rest, '.');
  if (core.size() != 3) return err(fmt::format("invalid version \"{}\": expected major.minor.patch", text));
  const char* names[] = {"major", "minor", "patch"};
  // Names and fields run in the same order as the parts of `core`, so one index serves all three.
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto n = parse_number(core[i], names[i]);
    if (!n) return err(fmt::format("invalid version \"{}\": {}", text, n.error()));
    *fields[i] = n.value();
  }
  return v;
}

std::string SemVer::to_string() const {
  std::string s = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) s += fmt::format("-{}", fmt::join(pre, "."));
  if (!build.empty()) s += fmt::format("+{}", fmt::join(build, "."));
  return s;
}

// Build identifiers take no part, so versions that differ only there are equivalent; hence the
// weak ordering.
std::weak_ordering SemVer::operator<=>(const SemVer& o) const {
  if (auto c = std::tie(major, minor, patch) <=> std::tie(o.major, o.minor, o.patch); c != 0) return c;
  // True ranks above false, so a release without a pre-release part is greater: 1.0.0-rc.1 <
  // 1.0.0.
  if (pre.empty() || o.pre.empty()) return pre.empty() <=> o.pre.empty();
  for (std::size_t i = 0; i < pre.size() && i < o.pre.size(); ++i)
    if (auto c = compare_ident(pre[i], o.pre[i]); c != 0) return c;
  // When all shared identifiers are equal the shorter list is less: rc.1 comes before rc.1.1.
  return pre.size() <=> o.pre.size();
}

bool version_differs(const SemVer& running, const SemVer& offered) {
  return !(running == offered);
}

}  // namespace dhv
