#include "patch/assembly_sources.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "platform/log.hpp"

namespace dhv::patch {

using core::from_io;
using core::IoError;
using core::IoOperation;
using core::PatchError;

ReaderCache::~ReaderCache() {
  for (auto& [path, fd] : fds_) ::close(fd);
}

int ReaderCache::get(const std::string& path) {
  if (auto it = fds_.find(path); it != fds_.end()) return it->second;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fds_.size() >= kMaxOpen) {
    // Which one goes matters little: sources are read largest-file-first, rarely revisited.
    ::close(fds_.begin()->second);
    fds_.erase(fds_.begin());
  }
  fds_.emplace(path, fd);
  return fd;
}

void ReaderCache::evict(const std::string& path) {
  if (auto it = fds_.find(path); it != fds_.end()) {
    ::close(it->second);
    fds_.erase(it);
  }
}

void evict_reader(ReaderCache& cache, const std::string& path) {
  cache.evict(path);
}

std::string bundle_file_path(const std::string& bundle_dir, const std::string& bundle_id) {
  return bundle_dir + "/" + bundle_id + ".bin";
}

PieceResult read_local_piece(ReaderCache& cache, std::vector<unsigned char>& buffer,
                             const std::string& game_dir, const LocalPiece& piece) {
  const std::string path = game_dir + "/" + piece.source_path;
  int fd = cache.get(path);
  if (fd < 0) return err(from_io(path, IoOperation::Open, IoError::last()));
  auto short_read = [&] {
    return err(from_io(path, IoOperation::Read,
                       IoError::custom(core::IoErrorKind::UnexpectedEof, "failed to fill whole buffer")));
  };
  // Check the source is long enough before sizing the buffer from manifest numbers.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(from_io(path, IoOperation::Read, IoError::last()));
  std::uint64_t end = 0;
  if (__builtin_add_overflow(piece.source_offset, piece.length, &end) ||
      end > static_cast<std::uint64_t>(st.st_size)) {
    return short_read();
  }
  buffer.resize(piece.length);
  std::uint64_t done = 0;
  while (done < piece.length) {
    ssize_t n = ::pread(fd, buffer.data() + done, piece.length - done,
                        static_cast<off_t>(piece.source_offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(from_io(path, IoOperation::Read, IoError::last()));
    }
    if (n == 0) return short_read();
    done += static_cast<std::uint64_t>(n);
  }
  return std::span<const unsigned char>(buffer.data(), buffer.size());
}

namespace {

using MappingPtr = std::shared_ptr<const MappedFile>;

Result<MappingPtr, PatchError> mapping_for(PipelineState& state, const std::string& bundle_dir,
                                           const std::string& id) {
  if (auto m = state.find_mapping(id)) return m;
  const std::string path = bundle_file_path(bundle_dir, id);
  auto mapped = state.get_or_map(id, path);
  if (mapped) return std::move(mapped.value());
  // Tell a file that cannot be opened (often: already deleted) from one that cannot be mapped.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(from_io(path, IoOperation::Open, IoError::last()));
  ::close(fd);
  return err(from_io(path, IoOperation::MemoryMap, mapped.error()));
}

struct DCtx {
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  ~DCtx() { ZSTD_freeDCtx(ctx); }
};

// Decodes src into out, never producing more than limit bytes; the number of bytes produced or the text of
// the failure. `out` is grown as needed and never shrunk, so a reused buffer costs no allocation and no
// clearing once it has reached the chunk size.
Result<std::size_t, std::string> decode_bounded(const unsigned char* src, std::size_t size, std::size_t limit,
                                                std::vector<unsigned char>& out) {
  thread_local DCtx d;
  if (!d.ctx) return err(std::string("failed to create decoder"));
  ZSTD_DCtx_reset(d.ctx, ZSTD_reset_session_only);
  // Grow towards the limit as output appears, so a lying manifest length costs no memory up front.
  std::size_t capacity = std::min<std::size_t>(limit, std::max<std::size_t>(ZSTD_DStreamOutSize(), size * 4));
  if (out.size() < capacity) out.resize(capacity);
  ZSTD_inBuffer in{src, size, 0};
  ZSTD_outBuffer ob{out.data(), std::min(out.size(), limit), 0};
  auto grow = [&] {
    out.resize(std::min(limit, std::max<std::size_t>(ob.size * 2, 1)));
    ob.dst = out.data();
    ob.size = out.size();
  };
  std::size_t last = 0;
  while (in.pos < in.size) {
    if (ob.pos == ob.size) {
      if (ob.size >= limit) break;  // overrun: the caller sees limit bytes and reports the mismatch
      grow();
    }
    last = ZSTD_decompressStream(d.ctx, &ob, &in);
    if (ZSTD_isError(last)) return err(std::string(ZSTD_getErrorName(last)));
  }
  // Input all consumed but the decoder still wants more, or flushable output beyond the limit is pending.
  while (last != 0 && ob.pos < limit) {
    if (ob.pos == ob.size) grow();
    std::size_t before = ob.pos;
    last = ZSTD_decompressStream(d.ctx, &ob, &in);
    if (ZSTD_isError(last)) return err(std::string(ZSTD_getErrorName(last)));
    if (ob.pos == before && in.pos == in.size) return err(std::string("incomplete frame"));
  }
  return ob.pos;
}

}  // namespace

void discard_bundle(PipelineState& state, const std::string& bundle_dir, const std::string& bundle_id) {
  state.remove_mapping(bundle_id);
  ::unlink(bundle_file_path(bundle_dir, bundle_id).c_str());
}

PieceResult read_bundle_piece(PipelineState& state, const std::string& bundle_dir, const BundlePiece& piece,
                              std::vector<unsigned char>& buffer) {
  const std::string& id = piece.bundle_crc;
  auto mapping = mapping_for(state, bundle_dir, id);
  if (!mapping) return err(std::move(mapping.error()));
  const MappedFile& m = **mapping;

  std::uint64_t end = 0;
  bool overflow = __builtin_add_overflow(piece.bundle_offset, piece.length_in_bundle, &end);
  if (overflow || end > m.size()) {
    std::string sum =
        overflow
            ? fmt::format("{}", static_cast<unsigned __int128>(piece.bundle_offset) + piece.length_in_bundle)
            : fmt::format("{}", end);
    return err(PatchError::corrupt(fmt::format("Bundle {} chunk range invalid: {} > {}", id, sum, m.size())));
  }

  // One byte beyond the expected length is enough to tell an overrun.
  std::size_t limit = piece.length >= SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(piece.length) + 1;
  auto decoded = decode_bounded(m.data() + piece.bundle_offset, piece.length_in_bundle, limit, buffer);
  m.release(piece.bundle_offset, piece.length_in_bundle);
  if (!decoded) {
    log::error(log::kManifest, "Decompression failed for chunk in bundle {}, deleting corrupt bundle", id);
    state.cancel().store(true);  // others must stop before the file vanishes under them
    discard_bundle(state, bundle_dir, id);
    return err(PatchError::corrupt(
        fmt::format("Failed to decompress chunk from bundle {}: {}", id, decoded.error())));
  }
  if (*decoded != piece.length) {
    log::error(log::kManifest, "Chunk size mismatch in bundle {}, deleting corrupt bundle", id);
    state.cancel().store(true);
    discard_bundle(state, bundle_dir, id);
    return err(PatchError::corrupt(
        fmt::format("Decompressed chunk size mismatch in bundle {}: {} != {}", id, *decoded, piece.length)));
  }
  return std::span<const unsigned char>(buffer.data(), *decoded);
}

Result<std::vector<unsigned char>, PatchError> read_bundle_piece(PipelineState& state,
                                                                 const std::string& bundle_dir,
                                                                 const BundlePiece& piece) {
  std::vector<unsigned char> out;
  auto r = read_bundle_piece(state, bundle_dir, piece, out);
  if (!r) return err(std::move(r.error()));
  out.resize(r->size());
  return out;
}

}  // namespace dhv::patch
