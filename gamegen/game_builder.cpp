/*
 * Builds synthetic game versions from seeds: files, compressed bundles and a JSON manifest that
 * maps the chunks of each file to places in bundles. Both builders append a file record and then
 * run emit_file, which cuts the content into chunks and feeds them to the disk, the hash and the
 * BundleWriter. A chunk learns its bundle's name only when that bundle closes, so close() must
 * come before finish(), which writes the manifest. A next version takes its options from the
 * previous one and reads that version's files from disk.
 */
#include "gamegen/game_builder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <xxhash.h>
#include <zstd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string_view>

#include "platform/crc64.hpp"
#include "platform/fd.hpp"

namespace fs = std::filesystem;

namespace dhv::gamegen {

namespace {

// The splitmix64 step. It spreads neighbouring inputs such as file numbers 1 and 2 far apart, and
// the same input gives the same output on every run.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// The output is also the next state, so results depend on the order and number of draws: one extra
// draw shifts all that follow. below(n) gives 0 to n - 1, and for n = 0 it gives 0 without
// drawing. unit() divides the top 53 bits by 2^53, so it stays below 1.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() { return s = mix(s); }
  std::uint64_t below(std::uint64_t n) { return n ? next() % n : 0; }
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

// Deterministic bytes for one chunk of content `stream`: 4 KiB blocks of either text or noise.
void generate(std::uint64_t stream, std::uint64_t chunk_no, double compressible, std::string& out,
              std::size_t n) {
  static constexpr std::string_view kWords[] = {"castle ", "dusk ",  "hollow ", "lantern ", "quest ",
                                                "sword ",  "raven ", "mire ",   "ember ",   "tower "};
  out.resize(n);
  // Seeded from the stream and the chunk number alone, so the bytes of a chunk do not depend on
  // which chunks were made before it.
  Rng rng{mix(stream ^ mix(chunk_no + 1))};
  for (std::size_t pos = 0; pos < n; pos += 4096) {
    std::size_t end = std::min(n, pos + 4096);
    if (rng.unit() < compressible) {
      for (std::size_t i = pos; i < end;) {
        auto w = kWords[rng.below(10)];
        for (std::size_t k = 0; k < w.size() && i < end; ++k) out[i++] = w[k];
      }
    } else {
      for (std::size_t i = pos; i < end; i += 8) {
        std::uint64_t v = rng.next();
        std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, end - i));
      }
    }
  }
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("game builder: write failed");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string hash_text(XXH128_hash_t h) {
  return fmt::format("{:016x}{:016x}", h.high64, h.low64);
}

// Packs compressed chunks into bundles; a bundle is named by its CRC-64 once it is closed.
class BundleWriter {
 public:
  BundleWriter(fs::path dir, std::uint64_t target, int level, std::vector<patch::FileSpec>& files)
      : dir_(std::move(dir)), target_(target), level_(level), files_(files) {}

  // Appends one chunk as a zstd frame of its own, so it can be unpacked without its neighbours.
  // c.crc covers the raw bytes, while crc_ runs over the compressed ones and becomes the bundle's
  // name. With a target of 1000, frames of 400, 300 and 500 land at 0, 400 and 700; the size of
  // 1200 then closes the bundle, so a bundle can pass its target by part of a frame.
  void add(std::size_t file, std::uint64_t offset, std::string_view raw) {
    if (!fd_) open_next();
    compressed_.resize(ZSTD_compressBound(raw.size()));
    std::size_t n = ZSTD_compress(compressed_.data(), compressed_.size(), raw.data(), raw.size(), level_);
    if (ZSTD_isError(n)) throw std::runtime_error("game builder: zstd failed");
    std::string_view frame(compressed_.data(), n);
    write_all(fd_.get(), frame);
    crc_ = crc64_update(crc_, frame.data(), frame.size());
    patch::ChunkSpec c;
    c.offset = offset;
    c.length = raw.size();
    c.crc = crc64_hex(crc64(raw));
    c.bundle_offset = size_;
    c.length_in_bundle = n;
    files_[file].chunks.push_back(std::move(c));
    // Kept as indices, because both vectors may reallocate before the bundle closes.
    pending_.emplace_back(file, files_[file].chunks.size() - 1);
    size_ += n;
    if (size_ >= target_) close();
  }

  // Gives the open bundle its final name and writes that name into the chunks waiting for it. With
  // no bundle open it does nothing, so a last call is fine even when add() has just closed one.
  // The destructor does not do this work: without that last call the final chunks stay without a
  // bundle name.
  void close() {
    if (!fd_) return;
    fd_.reset();
    std::string id = crc64_hex(crc_);
    fs::rename(tmp_path(), dir_ / (id + ".bin"));
    for (auto [f, c] : pending_) files_[f].chunks[c].bundle_crc = id;
    ids_.insert(id);
    pending_.clear();
  }

  const std::set<std::string>& ids() const { return ids_; }

 private:
  fs::path tmp_path() const { return dir_ / ".building.tmp"; }
  void open_next() {
    fd_ = UniqueFd(::open(tmp_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd_) throw std::runtime_error("game builder: cannot create bundle");
    crc_ = 0;
    size_ = 0;
  }

  fs::path dir_;
  std::uint64_t target_;
  int level_;
  std::vector<patch::FileSpec>& files_;
  UniqueFd fd_;
  std::uint64_t crc_ = 0, size_ = 0;
  std::string compressed_;
  std::vector<std::pair<std::size_t, std::size_t>> pending_;
  std::set<std::string> ids_;
};

// Streams one file: for each chunk, `produce(k, n, out)` fills its bytes; they go to the game file (when
// kept), the file hash and the bundle writer.
template <class Produce>
void emit_file(GameVersion& v, BundleWriter& bundles, std::size_t index, std::uint64_t size,
               Produce produce) {
  const auto& o = v.options;
  UniqueFd fd;
  if (o.write_files) {
    fs::path target = v.files_dir / v.files[index].path;
    fs::create_directories(target.parent_path());
    fd = UniqueFd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) throw std::runtime_error("game builder: cannot create game file");
  }
  XXH3_state_t* state = XXH3_createState();
  XXH3_128bits_reset(state);
  std::string buf;
  // With 65536-byte chunks, 150000 bytes split into 65536, 65536 and 18928. chunk_size must be
  // above zero or off never moves. An empty file gets no chunks but still a hash.
  for (std::uint64_t k = 0, off = 0; off < size; ++k, off += o.chunk_size) {
    std::size_t n = static_cast<std::size_t>(std::min(o.chunk_size, size - off));
    // produce must leave exactly n bytes in buf: the hash takes n, while the file and the bundle
    // take all of buf.
    produce(k, n, buf);
    XXH3_128bits_update(state, buf.data(), n);
    if (fd) write_all(fd.get(), buf);
    bundles.add(index, off, buf);
  }
  v.files[index].file_hash = hash_text(XXH3_128bits_digest(state));
  XXH3_freeState(state);
  v.total_bytes += size;
}

// Both bounds are included. A maximum below the minimum gives the minimum.
std::uint64_t pick_size(Rng& rng, const BuildOptions& o) {
  return o.min_file_size +
         rng.below(o.max_file_size >= o.min_file_size ? o.max_file_size - o.min_file_size + 1 : 1);
}

// In generation 0, index 0 is the executable, 6 is readme_0_6.txt and 7 is
// data/pack1/g0_asset0007.dat. Added files pass the delta seed as generation, which sets their
// names apart.
std::string file_path(std::size_t i, std::uint64_t generation) {
  if (i == 0 && generation == 0) return "dhv.exe";
  if (i % 5 == 1) return fmt::format("readme_{}_{}.txt", generation, i);
  return fmt::format("data/pack{}/g{}_asset{:04}.dat", i % 3, generation, i);
}

void finish(GameVersion& v) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  std::set<std::string> ids;
  for (const auto& f : v.files) {
    nlohmann::ordered_json chunks = nlohmann::ordered_json::array();
    for (const auto& c : f.chunks) {
      chunks.push_back({{"offset", c.offset},
                        {"length", c.length},
                        {"crc", c.crc},
                        {"bundle_offset", c.bundle_offset},
                        {"length_in_bundle", c.length_in_bundle},
                        {"bundle_crc", c.bundle_crc}});
      // Collected from the chunks and not from the writer, so bundles taken over from the previous
      // version count too. The set drops repeats.
      ids.insert(c.bundle_crc);
    }
    list.push_back({{"path", f.path}, {"file_hash", f.file_hash}, {"chunks", std::move(chunks)}});
  }
  // The version name is the last part of the output directory, so the caller sets it by the path
  // it passes.
  nlohmann::ordered_json doc = {{"version", v.root.filename().string()}, {"manifest", std::move(list)}};
  std::ofstream(v.manifest_path, std::ios::binary) << doc.dump();
  v.bundle_ids.assign(ids.begin(), ids.end());
}

GameVersion start_version(const fs::path& out_dir, const BuildOptions& options) {
  GameVersion v;
  v.root = out_dir;
  v.files_dir = out_dir / "files";
  v.bundles_dir = out_dir / "bundles";
  v.manifest_path = out_dir / "manifest.json";
  v.options = options;
  fs::create_directories(v.files_dir);
  fs::create_directories(v.bundles_dir);
  return v;
}

// A hard link shares its data with the source, so neither may later be written in place. When
// linking fails, as it does across file systems, the file is copied. An existing target is left
// alone, so the repeated calls for chunks of one bundle do the work once.
void link_or_copy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to.parent_path());
  if (fs::exists(to)) return;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

}  // namespace

std::string GameVersion::manifest_text() const {
  std::ifstream in(manifest_path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const patch::FileSpec* GameVersion::find(const std::string& path) const {
  for (const auto& f : files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

GameVersion build_version(const fs::path& out_dir, const BuildOptions& options) {
  GameVersion v = start_version(out_dir, options);
  Rng rng{mix(options.seed)};
  BundleWriter bundles(v.bundles_dir, options.bundle_size, options.zstd_level, v.files);
  for (std::size_t i = 0; i < options.file_count; ++i) {
    v.files.push_back(patch::FileSpec{file_path(i, 0), "", {}});
    std::uint64_t stream = mix(options.seed ^ mix(i + 1));
    // Drawn even when file_sizes overrides it, so a fixed size for one file does not shift the
    // sizes of later ones.
    std::uint64_t size = pick_size(rng, options);
    if (i < options.file_sizes.size()) size = options.file_sizes[i];
    emit_file(v, bundles, i, size, [&](std::uint64_t k, std::size_t n, std::string& out) {
      generate(stream, k, options.compressible_share, out, n);
    });
  }
  bundles.close();
  finish(v);
  return v;
}

GameVersion build_next_version(const GameVersion& previous, const fs::path& out_dir,
                               const VersionDelta& delta) {
  const BuildOptions& o = previous.options;
  GameVersion v = start_version(out_dir, o);
  Rng rng{mix(delta.seed ^ 0x5eed)};
  BundleWriter bundles(v.bundles_dir, o.bundle_size, o.zstd_level, v.files);
  std::vector<std::size_t> unchanged;  // indices into v.files

  for (const auto& prev : previous.files) {
    double roll = rng.unit();
    if (roll < delta.removed) continue;
    std::size_t index = v.files.size();
    // One roll decides for the file: with removed 0.1 and changed 0.3, a roll of 0.05 drops it,
    // 0.25 changes it and 0.7 keeps it as it is.
    if (roll < delta.removed + delta.changed) {
      v.files.push_back(patch::FileSpec{prev.path, "", {}});
      fs::path old_file = previous.files_dir / prev.path;
      std::uint64_t old_size = patch::file_total_size(prev);
      std::uint64_t size = old_size + (rng.unit() < 0.3 ? rng.below(o.chunk_size * 2) + 1 : 0);
      if (size == 0) size = 1 + rng.below(o.chunk_size);
      std::uint64_t stream = mix(delta.seed ^ mix(index + 1) ^ 0xc4a9);
      UniqueFd fd(::open(old_file.c_str(), O_RDONLY | O_CLOEXEC));
      emit_file(v, bundles, index, size, [&](std::uint64_t k, std::size_t n, std::string& out) {
        std::uint64_t off = k * o.chunk_size;
        // A chunk can be kept only if the old file covers it whole. When 100000 bytes grow to
        // 150000 in 65536-byte chunks, chunk 0 may be kept, but chunk 1 would end at 131072 and is
        // made new. If the old file cannot be opened or read, generated bytes take its place.
        bool keep = fd && off + n <= old_size && rng.unit() < delta.kept_chunks;
        if (keep) {
          out.resize(n);
          keep = ::pread(fd.get(), out.data(), n, static_cast<off_t>(off)) == static_cast<ssize_t>(n);
        }
        if (!keep) generate(stream, k, o.compressible_share, out, n);
      });
    } else {
      // The copied record still names the old bundles, so those are linked into this version as
      // well.
      v.files.push_back(prev);
      v.total_bytes += patch::file_total_size(prev);
      if (o.write_files) link_or_copy(previous.files_dir / prev.path, v.files_dir / prev.path);
      for (const auto& c : prev.chunks)
        link_or_copy(previous.bundle_path(c.bundle_crc), v.bundle_path(c.bundle_crc));
      unchanged.push_back(index);
    }
  }

  // Rounds to the nearest count: a share of 0.1 of 32 files is 3.2 and adds 3.
  auto added = static_cast<std::size_t>(delta.added * static_cast<double>(previous.files.size()) + 0.5);
  for (std::size_t a = 0; a < added; ++a) {
    std::size_t index = v.files.size();
    v.files.push_back(patch::FileSpec{file_path(index, delta.seed), "", {}});
    if (!unchanged.empty() && rng.unit() < delta.added_as_copies) {
      // The copy has the source's bytes and chunk size, so its chunks get the same CRCs under a
      // new path. A short read throws, since generated bytes would no longer be a copy; the
      // previous version must therefore have its files on disk.
      const patch::FileSpec src = v.files[unchanged[rng.below(unchanged.size())]];
      fs::path src_file = previous.files_dir / src.path;
      UniqueFd fd(::open(src_file.c_str(), O_RDONLY | O_CLOEXEC));
      emit_file(v, bundles, index, patch::file_total_size(src),
                [&](std::uint64_t k, std::size_t n, std::string& out) {
                  out.resize(n);
                  if (::pread(fd.get(), out.data(), n, static_cast<off_t>(k * o.chunk_size)) !=
                      static_cast<ssize_t>(n)) {
                    throw std::runtime_error("game builder: cannot read source file");
                  }
                });
    } else {
      std::uint64_t stream = mix(delta.seed ^ mix(index + 1) ^ 0xadd);
      emit_file(v, bundles, index, pick_size(rng, o), [&](std::uint64_t k, std::size_t n, std::string& out) {
        generate(stream, k, o.compressible_share, out, n);
      });
    }
  }
  bundles.close();
  finish(v);
  return v;
}

// Makes copies and not links, so later writes in game_dir do not reach the version's files. The
// version must have been built with write_files. Other files in game_dir stay.
void install_version(const GameVersion& version, const fs::path& game_dir) {
  for (const auto& f : version.files) {
    fs::create_directories((game_dir / f.path).parent_path());
    fs::copy_file(version.files_dir / f.path, game_dir / f.path, fs::copy_options::overwrite_existing);
  }
}

// Gives the same text form as file_hash, so the two can be compared. The result is empty when the
// file cannot be opened or read, while an empty file still has a hash.
std::string file_hash_of(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return "";
  XXH3_state_t* state = XXH3_createState();
  XXH3_128bits_reset(state);
  std::vector<char> buf(1 << 16);
  ssize_t n;
  while ((n = ::read(fd.get(), buf.data(), buf.size())) > 0)
    XXH3_128bits_update(state, buf.data(), static_cast<size_t>(n));
  std::string out = n < 0 ? "" : hash_text(XXH3_128bits_digest(state));
  XXH3_freeState(state);
  return out;
}

}  // namespace dhv::gamegen
