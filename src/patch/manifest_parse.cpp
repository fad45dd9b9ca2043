// Reading a manifest text straight into FileSpec and ChunkSpec records, without building a document tree: the
// memory a parse needs follows the file list it returns, not the size of the text. A hand-written scanner
// reads every well-formed document; whatever it is not sure of (a syntax error, a number at the edge of the
// double range) is read again by nlohmann's event parser, which decides and words the error exactly as a tree
// parse would. Both feed the same builder, so the result never depends on which reader ran.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>

#include "patch/manifest.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace dhv::patch {

using core::PatchError;

namespace {

PatchError not_json(std::string_view why) {
  return PatchError::corrupt(
      fmt::format("Failed to parse manifest JSON (got HTML or invalid JSON?): {}", why));
}

// Turns the events of one document into the file list, with the rules of the manifest: keys it does not name
// are ignored at every level, a later duplicate key replaces an earlier one, and the first entry (in list
// order) that breaks a rule decides the error. Errors of a document that is not valid JSON are the reader's,
// so nothing here is final before the reader reached the end.
class ManifestBuilder {
 public:
  ManifestBuilder() { stack_.reserve(MAX_JSON_DEPTH + 1); }

  // False when the container would nest deeper than MAX_JSON_DEPTH.
  bool begin_object() { return open(place(Value::Object, {}, 0)); }
  bool begin_array() { return open(place(Value::Array, {}, 0)); }
  void end_container() {
    Frame f = stack_.back();
    stack_.pop_back();
    if (f == Frame::Chunk) {
      end_chunk();
    } else if (f == Frame::Entry) {
      end_entry();
    }
  }
  void key(std::string_view k) {
    slot_ = Slot::None;
    switch (stack_.back()) {
      case Frame::Top:
        if (k == "manifest") slot_ = Slot::List;
        break;
      case Frame::Entry:
        if (k == "path") {
          slot_ = Slot::Path;
        } else if (k == "file_hash") {
          slot_ = Slot::FileHash;
        } else if (k == "chunks") {
          slot_ = Slot::Chunks;
        }
        break;
      case Frame::Chunk:
        for (int i = 0; i < kChunkFields; ++i) {
          if (k == kChunkFieldNames[i]) slot_ = static_cast<Slot>(static_cast<int>(Slot::Field0) + i);
        }
        break;
      default:
        break;
    }
  }
  void string(std::string_view s) { place(Value::String, s, 0); }
  void unsigned_number(std::uint64_t n) { place(Value::Unsigned, {}, n); }
  void other_value() { place(Value::Other, {}, 0); }

  // The outcome once the whole text was read as valid JSON.
  Result<std::vector<FileSpec>, PatchError> finish() {
    if (!has_list_) return err(PatchError::corrupt("Manifest has no file list"));
    // The entries before a bad one were read in full, and their warnings belong to the parse either way.
    for (const auto& path : unhashed_before_failure_) warn_unhashed(path);
    if (failed_) return err(std::move(*failed_));
    for (std::size_t i : unhashed_) warn_unhashed(files_[i].path);
    return std::move(files_);
  }

 private:
  enum class Value { Object, Array, String, Unsigned, Other };
  // What an open container is to the manifest. Skip: its contents mean nothing.
  enum class Frame : std::uint8_t { Top, List, Entry, Chunks, Chunk, Skip };
  // Where the value after the current key goes.
  enum class Slot { None, List, Path, FileHash, Chunks, Field0 };
  static constexpr int kChunkFields = 6;
  static constexpr std::string_view kChunkFieldNames[kChunkFields] = {
      "offset", "length", "crc", "bundle_offset", "length_in_bundle", "bundle_crc"};

  static void warn_unhashed(const std::string& path) {
    log::warn(log::kManifest, "file_hash missing in manifest for {}", path);
  }

  bool open(Frame f) {
    if (stack_.size() >= static_cast<std::size_t>(MAX_JSON_DEPTH)) return false;
    stack_.push_back(f);
    return true;
  }

  // Routes one value (for a container, its start) to the record it belongs to; gives the frame a container
  // opens.
  Frame place(Value v, std::string_view s, std::uint64_t n) {
    if (stack_.empty()) return v == Value::Object ? Frame::Top : Frame::Skip;
    switch (stack_.back()) {
      case Frame::Top:
        if (slot_ == Slot::List) {
          start_list();
          if (v == Value::Array) {
            has_list_ = true;
            return Frame::List;
          }
        }
        return Frame::Skip;
      case Frame::List:
        start_entry();
        if (v == Value::Object) return Frame::Entry;
        end_entry();
        return Frame::Skip;
      case Frame::Entry:
        if (slot_ == Slot::Path) {
          has_path_ = v == Value::String;
          if (has_path_ && !failed_) path_.assign(s);
        } else if (slot_ == Slot::FileHash) {
          hash_.assign(v == Value::String && !failed_ ? s : std::string_view());
        } else if (slot_ == Slot::Chunks) {
          start_chunks();
          if (v == Value::Array) return Frame::Chunks;
        }
        return Frame::Skip;
      case Frame::Chunks:
        start_chunk();
        if (v == Value::Object) return Frame::Chunk;
        end_chunk();
        return Frame::Skip;
      case Frame::Chunk:
        if (slot_ >= Slot::Field0)
          set_field(static_cast<int>(slot_) - static_cast<int>(Slot::Field0), v, s, n);
        return Frame::Skip;
      case Frame::Skip:
        return Frame::Skip;
    }
    return Frame::Skip;
  }

  // A new "manifest" value replaces whatever an earlier one gave.
  void start_list() {
    has_list_ = false;
    files_ = {};
    unhashed_ = {};
    unhashed_before_failure_ = {};
    failed_.reset();
    entries_ = 0;
  }

  void start_entry() {
    entry_ = entries_++;
    has_path_ = false;
    path_.clear();
    hash_.clear();
    start_chunks();
  }

  void start_chunks() {
    chunks_.clear();
    chunk_count_ = 0;
    chunk_error_.clear();
  }

  void start_chunk() {
    chunk_index_ = chunk_count_++;
    present_ = 0;
  }

  bool building_chunks() const { return !failed_ && chunk_error_.empty(); }

  void set_field(int field, Value v, std::string_view s, std::uint64_t n) {
    const unsigned bit = 1u << field;
    const bool text_field = field == 2 || field == 5;
    const bool ok = text_field ? v == Value::String : v == Value::Unsigned;
    present_ = ok ? present_ | bit : present_ & ~bit;
    if (!ok || !building_chunks()) return;
    switch (field) {
      case 0:
        chunk_.offset = n;
        break;
      case 1:
        chunk_.length = n;
        break;
      case 2:
        chunk_.crc.assign(s);
        break;
      case 3:
        chunk_.bundle_offset = n;
        break;
      case 4:
        chunk_.length_in_bundle = n;
        break;
      default:
        chunk_.bundle_crc.assign(s);
        break;
    }
  }

  void end_chunk() {
    if (!building_chunks()) return;
    for (int i = 0; i < kChunkFields; ++i) {
      if (!(present_ & (1u << i))) {
        chunk_error_ = fmt::format("chunk {}: missing or invalid \"{}\"", chunk_index_, kChunkFieldNames[i]);
        return;
      }
    }
    if (!is_valid_bundle_id(chunk_.bundle_crc)) {
      chunk_error_ =
          fmt::format("chunk {}: invalid bundle id {}", chunk_index_, log::quoted(chunk_.bundle_crc));
      return;
    }
    chunks_.push_back(std::move(chunk_));
    chunk_ = ChunkSpec{};
  }

  void end_entry() {
    if (failed_) return;
    auto fail = [&](std::string_view what) {
      std::string where =
          has_path_ ? fmt::format("file entry {} ({})", entry_, path_) : fmt::format("file entry {}", entry_);
      failed_ = PatchError::corrupt(fmt::format("Invalid manifest: {}: {}", where, what));
      for (std::size_t i : unhashed_) unhashed_before_failure_.push_back(std::move(files_[i].path));
      files_ = {};  // never returned now: give the memory back while the rest of the text is read
      unhashed_ = {};
    };
    if (!chunk_error_.empty()) return fail(chunk_error_);
    if (!has_path_) return fail("missing or invalid \"path\"");
    if (!is_valid_manifest_path(path_)) {
      return fail(fmt::format("path {} is not a safe relative path", log::quoted(path_)));
    }
    if (hash_.empty()) unhashed_.push_back(files_.size());
    // The entry's chunks are gathered in one reused list and moved into a list of their exact number, which
    // spares the result the spare capacity of a list that grew while it was read.
    std::vector<ChunkSpec> chunks;
    chunks.reserve(chunks_.size());
    std::move(chunks_.begin(), chunks_.end(), std::back_inserter(chunks));
    chunks_.clear();
    files_.push_back(FileSpec{std::move(path_), std::move(hash_), std::move(chunks)});
  }

  std::vector<Frame> stack_;
  Slot slot_ = Slot::None;

  bool has_list_ = false;
  std::vector<FileSpec> files_;
  std::vector<std::size_t> unhashed_;  // files whose missing hash is reported once the whole text is read
  std::vector<std::string> unhashed_before_failure_;  // the same for the entries before a bad one
  std::optional<PatchError> failed_;
  std::size_t entries_ = 0;

  // The file entry being read.
  std::size_t entry_ = 0;
  bool has_path_ = false;
  std::string path_;
  std::string hash_;
  std::vector<ChunkSpec> chunks_;  // reused from entry to entry
  std::size_t chunk_count_ = 0;
  std::string chunk_error_;  // the first bad chunk of the entry's current chunk list

  // The chunk entry being read.
  std::size_t chunk_index_ = 0;
  unsigned present_ = 0;  // one bit per field that holds a value of its type
  ChunkSpec chunk_;
};

// nlohmann's event interface over the builder; keeps the reader's error text.
struct SaxAdapter {
  using json = nlohmann::json;
  ManifestBuilder& b;
  bool too_deep = false;
  std::string error;

  bool null() { return b.other_value(), true; }
  bool boolean(bool) { return b.other_value(), true; }
  bool number_integer(json::number_integer_t) { return b.other_value(), true; }
  bool number_unsigned(json::number_unsigned_t n) { return b.unsigned_number(n), true; }
  bool number_float(json::number_float_t, const json::string_t&) { return b.other_value(), true; }
  bool string(json::string_t& s) { return b.string(s), true; }
  bool binary(json::binary_t&) { return b.other_value(), true; }
  bool start_object(std::size_t) { return nest(b.begin_object()); }
  bool key(json::string_t& k) { return b.key(k), true; }
  bool end_object() { return b.end_container(), true; }
  bool start_array(std::size_t) { return nest(b.begin_array()); }
  bool end_array() { return b.end_container(), true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = e.what();
    return false;
  }
  bool nest(bool ok) {
    too_deep = !ok;
    return ok;
  }
};

// The scanner. It accepts exactly the JSON that nlohmann accepts, or gives up (Unsure) and leaves the text to
// nlohmann; it never accepts a text that nlohmann refuses.
enum class Scan { Done, TooDeep, Unsure };

// Byte classes inside a string: 0 plain, 1 the closing quote, 2 a backslash, 3 a control byte, 4 a byte above
// 0x7f.
constexpr auto kStringClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 3;
  t['"'] = 1;
  t['\\'] = 2;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 4;
  return t;
}();

class Scanner {
 public:
  Scanner(std::string_view text, ManifestBuilder& b)
      : text_(text), p_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()), b_(b) {}

  Scan run() {
    if (n_ >= 3 && p_[0] == 0xef && p_[1] == 0xbb && p_[2] == 0xbf) pos_ = 3;  // a byte-order mark
    // Open containers: true = array. The builder bounds the depth.
    std::vector<bool> arrays;
    arrays.reserve(MAX_JSON_DEPTH);
    for (;;) {
      // A value.
      skip_space();
      if (pos_ >= n_) return Scan::Unsure;
      const unsigned char c = p_[pos_];
      if (c == '{' || c == '[') {
        ++pos_;
        const bool array = c == '[';
        if (!(array ? b_.begin_array() : b_.begin_object())) return Scan::TooDeep;
        skip_space();
        if (pos_ < n_ && p_[pos_] == (array ? ']' : '}')) {
          ++pos_;
          b_.end_container();
        } else {
          arrays.push_back(array);
          if (!array && !member_key()) return Scan::Unsure;
          continue;
        }
      } else if (c == '"') {
        ++pos_;
        std::string_view s;
        if (!string(s)) return Scan::Unsure;
        b_.string(s);
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!number()) return Scan::Unsure;
      } else if (literal("true") || literal("false") || literal("null")) {
        b_.other_value();
      } else {
        return Scan::Unsure;
      }
      // After a value: the next member, the end of its containers, or the end of the text.
      for (;;) {
        skip_space();
        if (arrays.empty()) return pos_ == n_ ? Scan::Done : Scan::Unsure;
        if (pos_ >= n_) return Scan::Unsure;
        const unsigned char d = p_[pos_++];
        if (d == ',') {
          if (!arrays.back() && !member_key()) return Scan::Unsure;
          break;
        }
        if (d != (arrays.back() ? ']' : '}')) return Scan::Unsure;
        arrays.pop_back();
        b_.end_container();
      }
    }
  }

 private:
  void skip_space() {
    while (pos_ < n_ && (p_[pos_] == ' ' || p_[pos_] == '\n' || p_[pos_] == '\r' || p_[pos_] == '\t')) ++pos_;
  }

  // `"key" :` of an object member.
  bool member_key() {
    skip_space();
    if (pos_ >= n_ || p_[pos_] != '"') return false;
    ++pos_;
    std::string_view k;
    if (!string(k)) return false;
    b_.key(k);
    skip_space();
    if (pos_ >= n_ || p_[pos_] != ':') return false;
    ++pos_;
    return true;
  }

  bool literal(std::string_view word) {
    if (n_ - pos_ < word.size() || std::memcmp(p_ + pos_, word.data(), word.size()) != 0) return false;
    pos_ += word.size();
    return true;
  }

  // The rest of a string after its opening quote. Without escapes the text is a view of the document.
  bool string(std::string_view& out) {
    const std::size_t start = pos_;
    bool escaped = false;
    for (;;) {
      const std::size_t from = pos_;
      while (pos_ < n_ && kStringClass[p_[pos_]] == 0) ++pos_;
      if (escaped) scratch_.append(reinterpret_cast<const char*>(p_) + from, pos_ - from);
      if (pos_ >= n_) return false;
      switch (kStringClass[p_[pos_]]) {
        case 1:
          out = escaped ? std::string_view(scratch_)
                        : std::string_view(reinterpret_cast<const char*>(p_) + start, pos_ - start);
          ++pos_;
          return true;
        case 2:
          if (!escaped) {
            scratch_.assign(reinterpret_cast<const char*>(p_) + start, pos_ - start);
            escaped = true;
          }
          if (!escape()) return false;
          break;
        case 4: {
          const std::size_t len = utf8_sequence_at(text_, pos_);
          if (len == 0) return false;
          if (escaped) scratch_.append(reinterpret_cast<const char*>(p_) + pos_, len);
          pos_ += len;
          break;
        }
        default:
          return false;  // a control byte
      }
    }
  }

  // The escape at pos_ (its backslash), appended to scratch_.
  bool escape() {
    if (n_ - pos_ < 2) return false;
    const unsigned char e = p_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case '"':
        scratch_ += '"';
        break;
      case '\\':
        scratch_ += '\\';
        break;
      case '/':
        scratch_ += '/';
        break;
      case 'b':
        scratch_ += '\b';
        break;
      case 'f':
        scratch_ += '\f';
        break;
      case 'n':
        scratch_ += '\n';
        break;
      case 'r':
        scratch_ += '\r';
        break;
      case 't':
        scratch_ += '\t';
        break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xdc00 && cp <= 0xdfff) return false;
        if (cp >= 0xd800 && cp <= 0xdbff) {
          std::uint32_t low = 0;
          if (n_ - pos_ < 2 || p_[pos_] != '\\' || p_[pos_ + 1] != 'u') return false;
          pos_ += 2;
          if (!hex4(low) || low < 0xdc00 || low > 0xdfff) return false;
          cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
        }
        append_utf8(scratch_, cp);
        return true;
      }
      default:
        return false;
    }
    return true;
  }

  bool hex4(std::uint32_t& v) {
    if (n_ - pos_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const unsigned char h = p_[pos_ + i];
      unsigned d = h >= '0' && h <= '9'   ? h - '0'
                   : h >= 'a' && h <= 'f' ? h - 'a' + 10
                   : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                          : 16;
      if (d == 16) return false;
      v = v * 16 + d;
    }
    pos_ += 4;
    return true;
  }

  std::size_t digits() {
    const std::size_t from = pos_;
    while (pos_ < n_ && p_[pos_] >= '0' && p_[pos_] <= '9') ++pos_;
    return pos_ - from;
  }

  // A number. A whole number without sign that fits 64 bits is an unsigned integer; any other number is a
  // value the manifest never uses, but it must be finite, as nlohmann refuses an overflowing one. Numbers
  // close enough to the largest double for that to take rounding are left to nlohmann.
  bool number() {
    const bool negative = p_[pos_] == '-';
    if (negative) ++pos_;
    const std::size_t int_start = pos_;
    if (pos_ < n_ && p_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return false;
    }
    const std::size_t int_digits = pos_ - int_start;
    std::size_t frac_start = pos_, frac_digits = 0;
    bool fraction = false, exponent = false;
    if (pos_ < n_ && p_[pos_] == '.') {
      ++pos_;
      fraction = true;
      frac_start = pos_;
      if ((frac_digits = digits()) == 0) return false;
    }
    std::int64_t exp = 0;
    if (pos_ < n_ && (p_[pos_] == 'e' || p_[pos_] == 'E')) {
      ++pos_;
      exponent = true;
      bool minus = false;
      if (pos_ < n_ && (p_[pos_] == '+' || p_[pos_] == '-')) minus = p_[pos_++] == '-';
      const std::size_t from = pos_;
      if (digits() == 0) return false;
      for (std::size_t i = from; i < pos_ && exp < 100000; ++i) exp = exp * 10 + (p_[i] - '0');
      if (minus) exp = -exp;
    }
    if (!negative && !fraction && !exponent) {
      std::uint64_t v = 0;
      bool fits = true;
      for (std::size_t i = int_start; i < pos_ && fits; ++i) {
        fits = !__builtin_mul_overflow(v, 10u, &v) && !__builtin_add_overflow(v, p_[i] - '0', &v);
      }
      if (fits) {
        b_.unsigned_number(v);
        return true;
      }
    }
    // The value lies in [10^(magnitude-1), 10^magnitude); below 10^308 it is surely finite.
    std::int64_t magnitude = 0;
    if (p_[int_start] != '0') {
      magnitude = static_cast<std::int64_t>(int_digits) + exp;
    } else {
      std::size_t zeros = 0;
      while (zeros < frac_digits && p_[frac_start + zeros] == '0') ++zeros;
      if (zeros == frac_digits) {
        b_.other_value();  // zero
        return true;
      }
      magnitude = exp - static_cast<std::int64_t>(zeros);
    }
    if (magnitude > 308) return false;
    b_.other_value();
    return true;
  }

  std::string_view text_;
  const unsigned char* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
  ManifestBuilder& b_;
  std::string scratch_;  // the text of a string with escapes
};

}  // namespace

Result<std::vector<FileSpec>, PatchError> parse_manifest_json(std::string_view text) {
  {
    ManifestBuilder builder;
    switch (Scanner(text, builder).run()) {
      case Scan::Done:
        return builder.finish();
      case Scan::TooDeep:
        return err(not_json(json_depth_error()));
      case Scan::Unsure:
        break;
    }
  }
  ManifestBuilder builder;
  SaxAdapter sax{builder, false, {}};
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &sax)) {
    // Depth is judged before syntax, as for every other document from outside (parse_json): a text that
    // nests too deep is refused for that, whatever else is wrong with it. Only a text found invalid pays
    // for the extra scan.
    const bool deep = sax.too_deep || json_nests_deeper_than(text);
    return err(not_json(deep ? json_depth_error() : sax.error));
  }
  return builder.finish();
}

}  // namespace dhv::patch
