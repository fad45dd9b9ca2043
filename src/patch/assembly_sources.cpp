#include "patch/assembly_sources.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "platform/file_io.hpp"
#include "platform/huge_pages.hpp"
#include "platform/log.hpp"

namespace dhv::patch {

using core::from_io;
using core::IoOperation;
using core::PatchError;

int ReaderCache::get(const std::string& path) {
  if (auto it = fds_.find(path); it != fds_.end()) return it->second.get();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  // Which one goes matters little: sources are read largest-file-first, rarely revisited.
  if (fds_.size() >= kMaxOpen) fds_.erase(fds_.begin());
  return fds_.emplace(path, std::move(fd)).first->second.get();
}

void ReaderCache::evict(const std::string& path) {
  fds_.erase(path);
}

void evict_reader(ReaderCache& cache, const std::string& path) {
  cache.evict(path);
}

std::string bundle_file_path(const std::string& bundle_dir, const std::string& bundle_id) {
  return bundle_dir + "/" + bundle_id + ".bin";
}

PieceResult read_local_piece(ReaderCache& cache, std::vector<unsigned char>& buffer,
                             const std::string& game_dir, const LocalPiece& piece, std::size_t at) {
  const std::string path = game_dir + "/" + piece.source_path;
  int fd = cache.get(path);
  if (fd < 0) return err(from_io(path, IoOperation::Open, IoError::last()));
  auto short_read = [&] {
    return err(from_io(path, IoOperation::Read,
                       IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer")));
  };
  // Check the source is long enough before sizing the buffer from manifest numbers.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(from_io(path, IoOperation::Read, IoError::last()));
  std::uint64_t end = 0;
  if (__builtin_add_overflow(piece.source_offset, piece.length, &end) ||
      end > static_cast<std::uint64_t>(st.st_size)) {
    return short_read();
  }
  if (buffer.size() < at + piece.length) {
    reserve_buffer(buffer, at + piece.length);
    buffer.resize(at + piece.length);
  }
  if (auto r = pread_exact(fd, buffer.data() + at, piece.length, piece.source_offset); !r)
    return err(from_io(path, IoOperation::Read, std::move(r.error())));
  return std::span<const unsigned char>(buffer.data() + at, piece.length);
}

namespace {

using BundleFilePtr = std::shared_ptr<const ReadOnlyFile>;

// Compressed bytes are read through a window of at most this size, so a piece that claims a huge range costs
// no more memory than a small one.
constexpr std::size_t kReadWindow = 1 << 20;

// Where a piece's bytes lie: the name its open file is cached under, the path, and the bundle byte the file
// begins with.
struct PieceFile {
  std::string key;
  std::string path;
  std::uint64_t base = 0;
};

PieceFile piece_file(const PipelineState& state, const std::string& bundle_dir, const BundlePiece& piece) {
  if (piece.span_start && !state.stored_whole(piece.bundle_crc)) {
    std::string name = span_file_name(piece.bundle_crc, *piece.span_start);
    std::string path = bundle_dir + "/" + name;
    return PieceFile{std::move(name), std::move(path), *piece.span_start};
  }
  return PieceFile{piece.bundle_crc, bundle_file_path(bundle_dir, piece.bundle_crc), 0};
}

Result<BundleFilePtr, PatchError> bundle_file_for(PipelineState& state, const PieceFile& where) {
  if (auto f = state.find_bundle_file(where.key)) return f;
  const std::string& path = where.path;
  auto opened = state.get_or_open_bundle(where.key, path);
  if (opened) return std::move(opened.value());
  return err(from_io(path, IoOperation::Open, opened.error()));
}

struct DCtx {
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  ~DCtx() { ZSTD_freeDCtx(ctx); }
};

// Why a decode stopped: the file could not be read, or the bytes are not a valid piece.
struct DecodeFailure {
  bool read_failed = false;
  IoError io;
  std::string text;
};

// Decodes `size` bytes of `file` from `offset` into out[at...], never producing more than `limit` bytes; the
// number of bytes produced. `out` is grown as needed and never shrunk, so a reused buffer costs no
// allocation and no clearing once it has reached the chunk size.
Result<std::size_t, DecodeFailure> decode_bounded(const ReadOnlyFile& file, std::uint64_t offset,
                                                  std::uint64_t size, std::size_t limit,
                                                  std::vector<unsigned char>& window,
                                                  std::vector<unsigned char>& out, std::size_t at) {
  thread_local DCtx d;
  auto failed = [](std::string text) { return err(DecodeFailure{false, {}, std::move(text)}); };
  if (!d.ctx) return failed("failed to create decoder");
  ZSTD_DCtx_reset(d.ctx, ZSTD_reset_session_only);
  // Grow towards the limit as output appears, so a lying manifest length costs no memory up front.
  const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(
      limit,
      std::max<std::uint64_t>(ZSTD_DStreamOutSize(), std::min<std::uint64_t>(size, SIZE_MAX / 8) * 4)));
  if (out.size() < at + first) {
    reserve_buffer(out, at + first);
    out.resize(at + first);
  }
  ZSTD_outBuffer ob{out.data() + at, std::min(out.size() - at, limit), 0};
  auto grow = [&] {
    std::size_t want = std::min(limit, std::max<std::size_t>(ob.size * 2, 1));
    if (out.size() < at + want) {
      reserve_buffer(out, at + want);
      out.resize(at + want);
    }
    ob.dst = out.data() + at;
    ob.size = want;
  };
  if (window.size() < std::min<std::uint64_t>(size, kReadWindow))
    window.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, kReadWindow)));
  ZSTD_inBuffer in{window.data(), 0, 0};
  std::size_t last = 0;
  std::uint64_t read = 0;
  bool overrun = false;
  while (read < size && !overrun) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size - read, window.size()));
    if (auto r = file.read_at(offset + read, n, window.data()); !r)
      return err(DecodeFailure{true, std::move(r.error()), {}});
    read += n;
    in = {window.data(), n, 0};
    while (in.pos < in.size) {
      if (ob.pos == ob.size) {
        if (ob.size >= limit) {  // overrun: the caller sees limit bytes and reports the mismatch
          overrun = true;
          break;
        }
        grow();
      }
      last = ZSTD_decompressStream(d.ctx, &ob, &in);
      if (ZSTD_isError(last)) return failed(ZSTD_getErrorName(last));
    }
  }
  // Input all consumed but the decoder still wants more, or flushable output beyond the limit is pending.
  while (!overrun && last != 0 && ob.pos < limit) {
    if (ob.pos == ob.size) grow();
    std::size_t before = ob.pos;
    last = ZSTD_decompressStream(d.ctx, &ob, &in);
    if (ZSTD_isError(last)) return failed(ZSTD_getErrorName(last));
    if (ob.pos == before && in.pos == in.size) return failed("incomplete frame");
  }
  return ob.pos;
}

}  // namespace

void discard_bundle(PipelineState& state, const std::string& bundle_dir, const std::string& bundle_id) {
  state.remove_bundle_file(bundle_id);
  ::unlink(bundle_file_path(bundle_dir, bundle_id).c_str());
}

void discard_bundle(PipelineState& state, const std::string& bundle_dir, const std::string& bundle_id,
                    const BundleAnalysis& analysis) {
  discard_bundle(state, bundle_dir, bundle_id);
  auto spans = analysis.bundle_spans.find(bundle_id);
  if (spans == analysis.bundle_spans.end()) return;
  for (const auto& span : spans->second) {
    std::string name = span_file_name(bundle_id, span.file_start);
    state.remove_bundle_file(name);
    ::unlink((bundle_dir + "/" + name).c_str());
  }
}

PieceResult read_bundle_piece(PipelineState& state, const std::string& bundle_dir, const BundlePiece& piece,
                              std::vector<unsigned char>& window, std::vector<unsigned char>& buffer,
                              std::size_t at) {
  const std::string& id = piece.bundle_crc;
  const PieceFile where = piece_file(state, bundle_dir, piece);
  auto opened = bundle_file_for(state, where);
  if (!opened) return err(std::move(opened.error()));
  const ReadOnlyFile& file = **opened;

  std::uint64_t end = 0;
  bool overflow = __builtin_add_overflow(piece.bundle_offset, piece.length_in_bundle, &end);
  if (overflow || piece.bundle_offset < where.base || end - where.base > file.size()) {
    std::string sum =
        overflow
            ? fmt::format("{}", static_cast<unsigned __int128>(piece.bundle_offset) + piece.length_in_bundle)
            : fmt::format("{}", end);
    return err(
        PatchError::corrupt(fmt::format("Bundle {} chunk range invalid: {} > {}", id, sum, file.size())));
  }

  // One byte beyond the expected length is enough to tell an overrun.
  std::size_t limit =
      piece.length >= SIZE_MAX - at ? SIZE_MAX - at : static_cast<std::size_t>(piece.length) + 1;
  auto decoded = decode_bounded(file, piece.bundle_offset - where.base, piece.length_in_bundle, limit, window,
                                buffer, at);
  if (!decoded && decoded.error().read_failed) {
    return err(from_io(where.path, IoOperation::Read, decoded.error().io));
  }
  // Bytes that do not decode are dropped with the file they lie in, so the next run fetches them again.
  auto discard = [&] {
    state.remove_bundle_file(where.key);
    ::unlink(where.path.c_str());
  };
  if (!decoded) {
    log::error(log::kManifest, "Decompression failed for chunk in bundle {}, deleting corrupt bundle", id);
    state.cancel().store(true);  // others must stop before the file vanishes under them
    discard();
    return err(PatchError::corrupt(
        fmt::format("Failed to decompress chunk from bundle {}: {}", id, decoded.error().text)));
  }
  if (*decoded != piece.length) {
    log::error(log::kManifest, "Chunk size mismatch in bundle {}, deleting corrupt bundle", id);
    state.cancel().store(true);
    discard();
    return err(PatchError::corrupt(
        fmt::format("Decompressed chunk size mismatch in bundle {}: {} != {}", id, *decoded, piece.length)));
  }
  return std::span<const unsigned char>(buffer.data() + at, *decoded);
}

Result<std::vector<unsigned char>, PatchError> read_bundle_piece(PipelineState& state,
                                                                 const std::string& bundle_dir,
                                                                 const BundlePiece& piece) {
  std::vector<unsigned char> window, out;
  auto r = read_bundle_piece(state, bundle_dir, piece, window, out);
  if (!r) return err(std::move(r.error()));
  out.resize(r->size());
  return out;
}

}  // namespace dhv::patch
