/*
 * Turns the raw bytes of a response into UTF-8 text. decode_body picks a label out of the
 * Content-Type, maps it to a canonical name through the label table and hands bytes and name to
 * decode_text, which looks for a byte order mark first and then chooses a decoder. UTF-8 and
 * UTF-16 are decoded without iconv, single-byte encodings through a table of their upper 128
 * bytes, and the remaining multi-byte ones by iconv directly. The canonical name ties the two
 * tables together, so its spelling must agree in both. What is kept between calls is the label
 * map, built on first use.
 */
#include "shell/text_decode.hpp"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "platform/strings.hpp"
#include "platform/utf8.hpp"

namespace dhv::shell {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

std::string decode_utf8(std::string_view in) {
  return utf8_lossy(in);
}

// Joins surrogate pairs by keeping a high surrogate in `lead` until the next unit is seen: the
// units D83D DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The loop takes whole units, so an
// odd last byte is left for the check after it.
std::string decode_utf16(std::string_view in, bool big_endian) {
  std::string out;
  std::optional<char32_t> lead;
  size_t i = 0;
  for (; i + 1 < in.size(); i += 2) {
    auto b0 = static_cast<unsigned char>(in[i]), b1 = static_cast<unsigned char>(in[i + 1]);
    char32_t unit = big_endian ? (b0 << 8 | b1) : (b1 << 8 | b0);
    if (lead) {
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((*lead - 0xD800) << 10) + (unit - 0xDC00));
        lead.reset();
        continue;
      }
      // The high surrogate had no partner and becomes one U+FFFD. The unit just read is then
      // handled on its own below, as it may be an ordinary character or a new high surrogate.
      append_utf8(out, kReplacement);
      lead.reset();
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, unit);
    }
  }
  // A high surrogate left waiting and an odd last byte give one U+FFFD between them, not two.
  if (lead || i < in.size()) append_utf8(out, kReplacement);
  return out;
}

// windows-1252's upper control range as the standard maps it (unassigned bytes keep their C1 code point).
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// How one canonical name is decoded. `name` is matched exactly, case included; `iconv_name` is the
// converter's own name and may be a wider code page, as CP932 is for Shift_JIS. `single_byte`
// sends the entry through decode_single_byte, which takes bytes below 0x80 as ASCII.
struct Encoding {
  std::string_view name;
  const char* iconv_name;  // nullptr: decoded here
  bool single_byte;
};

// An entry with a null iconv_name needs a branch of its own in decode_text or decode_single_byte,
// since both otherwise pass that name to iconv. ISO-8859-8-I shares the converter of ISO-8859-8:
// the two differ in text direction, not in characters.
constexpr Encoding kEncodings[] = {
    {"UTF-8", nullptr, false},
    {"IBM866", "IBM866", true},
    {"ISO-8859-2", "ISO-8859-2", true},
    {"ISO-8859-3", "ISO-8859-3", true},
    {"ISO-8859-4", "ISO-8859-4", true},
    {"ISO-8859-5", "ISO-8859-5", true},
    {"ISO-8859-6", "ISO-8859-6", true},
    {"ISO-8859-7", "ISO-8859-7", true},
    {"ISO-8859-8", "ISO-8859-8", true},
    {"ISO-8859-8-I", "ISO-8859-8", true},
    {"ISO-8859-10", "ISO-8859-10", true},
    {"ISO-8859-13", "ISO-8859-13", true},
    {"ISO-8859-14", "ISO-8859-14", true},
    {"ISO-8859-15", "ISO-8859-15", true},
    {"ISO-8859-16", "ISO-8859-16", true},
    {"KOI8-R", "KOI8-R", true},
    {"KOI8-U", "KOI8-U", true},
    {"macintosh", "MACINTOSH", true},
    {"windows-874", "CP874", true},
    {"windows-1250", "CP1250", true},
    {"windows-1251", "CP1251", true},
    {"windows-1252", nullptr, true},
    {"windows-1253", "CP1253", true},
    {"windows-1254", "CP1254", true},
    {"windows-1255", "CP1255", true},
    {"windows-1256", "CP1256", true},
    {"windows-1257", "CP1257", true},
    {"windows-1258", "CP1258", true},
    {"x-mac-cyrillic", "MAC-CYRILLIC", true},
    {"GBK", "GBK", false},
    {"gb18030", "GB18030", false},
    {"Big5", "BIG5-HKSCS", false},
    {"EUC-JP", "EUC-JP", false},
    {"ISO-2022-JP", "ISO-2022-JP", false},
    {"Shift_JIS", "CP932", false},
    {"EUC-KR", "CP949", false},
    {"replacement", nullptr, false},
    {"UTF-16BE", nullptr, false},
    {"UTF-16LE", nullptr, false},
    {"x-user-defined", nullptr, true},
};

// Null is no failure for decode_text, which then decodes as UTF-8.
const Encoding* find_encoding(std::string_view name) {
  for (const auto& e : kEncodings) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// Labels are stored in lower case because encoding_for_label lowers its input before the lookup.
// Keys and values are views of string literals, so a view handed out stays valid for the whole
// run. The static is initialised once even when several threads arrive together, and is read-only
// afterwards.
const std::unordered_map<std::string_view, std::string_view>& label_table() {
  static const auto table = [] {
    std::unordered_map<std::string_view, std::string_view> t;
    auto add = [&](std::string_view name, std::initializer_list<std::string_view> labels) {
      for (auto l : labels) t.emplace(l, name);
    };
    add("UTF-8", {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"});
    add("IBM866", {"866", "cp866", "csibm866", "ibm866"});
    add("ISO-8859-2", {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2",
                       "iso_8859-2:1987", "l2", "latin2"});
    add("ISO-8859-3", {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3",
                       "iso_8859-3:1988", "l3", "latin3"});
    add("ISO-8859-4", {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4",
                       "iso_8859-4:1988", "l4", "latin4"});
    add("ISO-8859-5", {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595",
                       "iso_8859-5", "iso_8859-5:1988"});
    add("ISO-8859-6", {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114",
                       "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596",
                       "iso_8859-6", "iso_8859-6:1987"});
    add("ISO-8859-7",
        {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126",
         "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"});
    add("ISO-8859-8", {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e",
                       "iso-ir-138", "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"});
    add("ISO-8859-8-I", {"csiso88598i", "iso-8859-8-i", "logical"});
    add("ISO-8859-10",
        {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"});
    add("ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"});
    add("ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"});
    add("ISO-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"});
    add("ISO-8859-16", {"iso-8859-16"});
    add("KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"});
    add("KOI8-U", {"koi8-ru", "koi8-u"});
    add("macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"});
    add("windows-874", {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"});
    add("windows-1250", {"cp1250", "windows-1250", "x-cp1250"});
    add("windows-1251", {"cp1251", "windows-1251", "x-cp1251"});
    // The Latin-1 and ASCII labels lead here too, so a body labelled iso-8859-1 has its byte 0x80
    // read as the euro sign.
    add("windows-1252", {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
                         "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1",
                         "latin1", "us-ascii", "windows-1252", "x-cp1252"});
    add("windows-1253", {"cp1253", "windows-1253", "x-cp1253"});
    add("windows-1254", {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599",
                         "iso_8859-9", "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"});
    add("windows-1255", {"cp1255", "windows-1255", "x-cp1255"});
    add("windows-1256", {"cp1256", "windows-1256", "x-cp1256"});
    add("windows-1257", {"cp1257", "windows-1257", "x-cp1257"});
    add("windows-1258", {"cp1258", "windows-1258", "x-cp1258"});
    add("x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"});
    add("GBK", {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk",
                "iso-ir-58", "x-gbk"});
    add("gb18030", {"gb18030"});
    add("Big5", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"});
    add("EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"});
    add("ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"});
    add("Shift_JIS",
        {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"});
    add("EUC-KR", {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987",
                   "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"});
    add("replacement",
        {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"});
    add("UTF-16BE", {"unicodefffe", "utf-16be"});
    // Plain "utf-16" means little-endian here; a big-endian byte order mark still wins in
    // decode_text.
    add("UTF-16LE",
        {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"});
    add("x-user-defined", {"x-user-defined"});
    return t;
  }();
  return table;
}

// RAII over an iconv descriptor.
class Iconv {
 public:
  explicit Iconv(const char* from) : cd_(iconv_open("UTF-8", from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  // iconv_open reports failure as -1 cast to iconv_t, not as null, so that is the value to compare
  // with before use and before closing.
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// A multi-byte legacy encoding through iconv: an invalid byte becomes U+FFFD and decoding resumes after it.
std::string decode_iconv(std::string_view in, const char* from) {
  Iconv cd(from);
  // A converter that iconv does not know is no failure of the call: the bytes are read as UTF-8
  // instead.
  if (!cd.ok()) return decode_utf8(in);
  std::string out;
  char buf[4096];
  // iconv takes a non-const pointer but does not write to the input. It moves `src` and `left`
  // past what it has converted, so each round goes on where the last one stopped.
  char* src = const_cast<char*>(in.data());
  size_t left = in.size();
  while (left > 0) {
    char* dst = buf;
    size_t room = sizeof buf;
    size_t r = iconv(cd.get(), &src, &left, &dst, &room);
    // Output made before an error counts too, so it is taken over before the result is looked at.
    out.append(buf, static_cast<size_t>(dst - buf));
    if (r != static_cast<size_t>(-1)) break;
    // The buffer is full, not the input bad: the next round goes on with an empty buffer.
    if (errno == E2BIG) continue;
    append_utf8(out, kReplacement);
    if (errno == EINVAL) break;  // truncated sequence at the end
    // iconv stopped at the first byte of an invalid sequence. Just that byte is stepped over,
    // since the ones after it may start a valid character, and the converter is put back into its
    // initial state.
    ++src;
    --left;
    iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
  }
  // A converter may hold back its last character in case the next byte combines with it, as for
  // CP1255. This call without input makes it give that character out.
  char* dst = buf;
  size_t room = sizeof buf;
  iconv(cd.get(), nullptr, nullptr, &dst, &room);
  out.append(buf, static_cast<size_t>(dst - buf));
  return out;
}

// Fills a table for the bytes 0x80 to 0xFF, then maps the text byte by byte. The table is built
// again on each call; for an encoding that goes through iconv this opens a converter for each of
// the 128 bytes.
std::string decode_single_byte(std::string_view in, const Encoding& e) {
  std::array<char32_t, 128> high{};
  if (e.name == "windows-1252") {
    // Byte 0x80 is i = 0 and gives U+20AC from the table; byte 0xE9 is i = 105 and gives 0x80 +
    // 105 = U+00E9, its own value.
    for (int i = 0; i < 128; ++i) high[i] = i < 32 ? kWindows1252High[i] : static_cast<char32_t>(0x80 + i);
  } else if (e.name == "x-user-defined") {
    // The upper half lands in the private use area: 0x80 becomes U+F780 and 0xFF becomes U+F7FF.
    for (int i = 0; i < 128; ++i) high[i] = 0xF780 + i;
  } else {
    for (int i = 0; i < 128; ++i) {
      char byte = static_cast<char>(0x80 + i);
      // Each byte is converted alone, so a converter that joins neighbours cannot merge two bytes
      // into one code point.
      std::string one = decode_iconv(std::string_view(&byte, 1), e.iconv_name);
      bool valid = is_valid_utf8(one);
      const std::string& checked = one;
      // One code point in, one out; anything else means the byte is unmapped.
      char32_t cp = kReplacement;
      if (valid && !checked.empty()) {
        // Reads the code point back out of its UTF-8 form. KOI8-R byte 0xC1 comes as D0 B0: (0x10
        // << 6) | 0x30 = U+0430. A euro sign comes as E2 82 AC: (2 << 12) | (2 << 6) | 0x2C =
        // U+20AC.
        auto c0 = static_cast<unsigned char>(checked[0]);
        if (c0 < 0x80)
          cp = c0;
        else if (c0 < 0xE0 && checked.size() == 2)
          cp = ((c0 & 0x1F) << 6) | (checked[1] & 0x3F);
        else if (c0 < 0xF0 && checked.size() == 3)
          cp = ((c0 & 0xF) << 12) | ((checked[1] & 0x3F) << 6) | (checked[2] & 0x3F);
      }
      high[i] = cp;
    }
  }
  std::string out;
  out.reserve(in.size());
  for (unsigned char b : in) append_utf8(out, b < 0x80 ? char32_t(b) : high[b - 0x80]);
  return out;
}

}  // namespace

std::optional<std::string> charset_from_content_type(std::string_view value) {
  for (unsigned char c : value) {
    // One byte outside visible ASCII, space and tab rejects the whole header, and decode_body then
    // keeps its default label.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  auto semi = value.find(';');
  std::string_view essence = trim(value.substr(0, semi));
  auto slash = essence.find('/');
  // The slash needs text on both sides: "text/" and "/html" give no charset, whatever parameters
  // follow.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == essence.size()) return std::nullopt;
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : value.substr(semi + 1);
  // One parameter per round. In `text/html; Charset="utf-8"` the name is lowered to charset and
  // the quoted branch yields utf-8. A parameter without `=` is passed over.
  while (!rest.empty()) {
    std::string param;
    size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    size_t name_start = i;
    while (i < rest.size() && rest[i] != '=' && rest[i] != ';') ++i;
    std::string name(trim(rest.substr(name_start, i - name_start)));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string val;
    if (i < rest.size() && rest[i] == '=') {
      ++i;
      if (i < rest.size() && rest[i] == '"') {
        ++i;
        // Inside quotes a semicolon belongs to the value and a backslash takes the next character
        // as it is. Without an end quote the value runs to the end of the header.
        while (i < rest.size() && rest[i] != '"') {
          if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
          val += rest[i++];
        }
        while (i < rest.size() && rest[i] != ';') ++i;
      } else {
        size_t start = i;
        while (i < rest.size() && rest[i] != ';') ++i;
        val = std::string(trim(rest.substr(start, i - start)));
      }
      // The first charset with a value wins; an empty one is passed over and the search goes on.
      if (name == "charset" && !val.empty()) return val;
    }
    // `i` stands on the semicolon or at the end, so `rest` gets shorter with each round and the
    // loop ends.
    rest = i < rest.size() ? rest.substr(i + 1) : std::string_view{};
  }
  return std::nullopt;
}

std::optional<std::string_view> encoding_for_label(std::string_view label) {
  label = trim(label, " \t\n\f\r");
  std::string lower(label);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto& table = label_table();
  auto it = table.find(lower);
  if (it == table.end()) return std::nullopt;
  // The view points at a literal of the table, not at `lower`, so it stays valid after the return.
  return it->second;
}

std::string decode_text(std::string_view bytes, std::string_view encoding) {
  // The marks are tested before the encoding is looked at, so they beat the label: the bytes FF FE
  // 41 00 give "A" whatever the header said.
  if (bytes.starts_with("\xEF\xBB\xBF")) return decode_utf8(bytes.substr(3));
  if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), true);
  if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), false);
  const Encoding* e = find_encoding(encoding);
  if (e == nullptr || e->name == "UTF-8") return decode_utf8(bytes);
  if (e->name == "UTF-16BE") return decode_utf16(bytes, true);
  if (e->name == "UTF-16LE") return decode_utf16(bytes, false);
  // Encodings grouped under this name are not decoded at all: a body with content becomes a single
  // U+FFFD, an empty one stays empty.
  if (e->name == "replacement") return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
  if (e->single_byte) return decode_single_byte(bytes, *e);
  // What gets here has an iconv_name, because the entries without one were taken by the branches
  // above.
  return decode_iconv(bytes, e->iconv_name);
}

std::string decode_body(std::string_view bytes, std::optional<std::string_view> content_type) {
  std::string label = "utf-8";
  if (content_type) {
    if (auto cs = charset_from_content_type(*content_type)) label = *cs;
  }
  auto enc = encoding_for_label(label);
  return decode_text(bytes, enc ? *enc : std::string_view("UTF-8"));
}

}  // namespace dhv::shell
