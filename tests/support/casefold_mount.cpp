/*
 * Mounts a backing folder through FUSE so that tests see a file system whose names match
 * regardless of case. start() stores the backing folder and the caching choice in process-wide
 * statics, mounts a session and hands it to a FuseMount, whose thread serves requests until the
 * object is destroyed. Callbacks that get a path translate it with resolve(); those working on an
 * open file use the descriptor kept in fi->fh. As the statics are shared, a process should have
 * one mount at a time. Without DHV_HAVE_FUSE3, start() only reports why there is no mount.
 */
#include "support/casefold_mount.hpp"

#ifdef DHV_HAVE_FUSE3

// Must come before fuse.h, which picks the callback signatures by it.
#define FUSE_USE_VERSION 31
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cerrno>
#include <future>
#include <thread>
#include <vector>

#include "platform/name_fold.hpp"

namespace dhv::test {
namespace {

// Global because the callbacks are plain functions and fuse_new is given no private data. It is
// set before mounting, and resolve() reads it on the loop's thread.
std::string& backing_root() {
  static std::string root;
  return root;
}

bool& default_caching() {
  static bool on = false;
  return on;
}

// The backing path of a mount path: each component is taken as it is when it exists, else as the first entry
// of its folder whose folded form matches, else as given (a name about to be created).
std::string resolve(const char* path) {
  std::string out = backing_root();
  std::string_view p = path;
  while (!p.empty()) {
    // Leading and repeated slashes are skipped, so "/" resolves to the backing folder itself.
    if (p.front() == '/') {
      p.remove_prefix(1);
      continue;
    }
    const std::size_t end = std::min(p.find('/'), p.size());
    std::string name(p.substr(0, end));
    p.remove_prefix(end);
    struct stat st {};
    // With "Data" on disk, "/data/x" fails here for "data", the scan finds "Data", and "x" is then
    // looked up inside "Data". An exact spelling wins without a scan, and lstat lets a dangling
    // link count as existing.
    if (::lstat((out + "/" + name).c_str(), &st) != 0) {
      if (DIR* d = ::opendir(out.c_str())) {
        const std::string folded = fold_name(name);
        while (dirent* e = ::readdir(d)) {
          if (fold_name(e->d_name) == folded) {
            name = e->d_name;
            break;
          }
        }
        ::closedir(d);
      }
    }
    out += "/" + name;
  }
  return out;
}

// FUSE callbacks report failure as a negative errno. Other values pass through, which on_read and
// on_write need for their byte counts.
int result(int r) {
  return r < 0 ? -errno : r;
}

void* on_init(fuse_conn_info*, fuse_config* cfg) {
  // With default caching the kernel may keep names and attributes for a while. The zero timeouts
  // below make it ask again each time, so a change made under one spelling shows at once under
  // another.
  if (default_caching()) return nullptr;
  cfg->use_ino = 1;
  // An open file that is unlinked goes away at once instead of being renamed to a hidden name; its
  // descriptor in fi->fh still works.
  cfg->hard_remove = 1;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  return nullptr;
}

int on_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  // An open file is asked through its descriptor, which stays valid after the name is removed or
  // renamed.
  if (fi) return result(::fstat(static_cast<int>(fi->fh), st));
  return result(::lstat(resolve(path).c_str(), st));
}

// Passing offset 0 to fill hands over the whole listing in one call, so the incoming offset is not
// needed. Names appear in their backing spelling.
int on_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags) {
  DIR* d = ::opendir(resolve(path).c_str());
  if (!d) return -errno;
  while (dirent* e = ::readdir(d)) fill(buf, e->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  ::closedir(d);
  return 0;
}

int on_open(const char* path, fuse_file_info* fi) {
  // Without O_NOFOLLOW a final link in the backing folder is followed rather than refused with
  // ELOOP.
  int fd = ::open(resolve(path).c_str(), fi->flags & ~O_NOFOLLOW);
  if (fd < 0) return -errno;
  fi->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int on_create(const char* path, mode_t mode, fuse_file_info* fi) {
  // Creating "readme" where "README" exists opens that file, not a second one.
  int fd = ::open(resolve(path).c_str(), fi->flags, mode);
  if (fd < 0) return -errno;
  fi->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int on_read(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
  // pread takes the offset with the call, so the descriptor's own position plays no part.
  return result(static_cast<int>(::pread(static_cast<int>(fi->fh), buf, size, off)));
}

int on_write(const char*, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  return result(static_cast<int>(::pwrite(static_cast<int>(fi->fh), buf, size, off)));
}

int on_release(const char*, fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

int on_fsync(const char*, int, fuse_file_info* fi) {
  return result(::fsync(static_cast<int>(fi->fh)));
}

int on_truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (fi) return result(::ftruncate(static_cast<int>(fi->fh), size));
  return result(::truncate(resolve(path).c_str(), size));
}

int on_mkdir(const char* path, mode_t mode) {
  return result(::mkdir(resolve(path).c_str(), mode));
}
int on_unlink(const char* path) {
  return result(::unlink(resolve(path).c_str()));
}
int on_rmdir(const char* path) {
  return result(::rmdir(resolve(path).c_str()));
}

// A rename onto a name that differs only in case keeps the source's folder entry and gives it the new
// spelling, as a case-insensitive file system does.
int on_rename(const char* from, const char* to, unsigned int flags) {
  // Flags such as RENAME_NOREPLACE are refused, since plain rename() cannot honour them.
  if (flags) return -EINVAL;
  const std::string src = resolve(from), dst = resolve(to);
  return result(::rename(src.c_str(), dst.c_str()));
}

int on_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  if (fi) return result(::fchmod(static_cast<int>(fi->fh), mode));
  return result(::chmod(resolve(path).c_str(), mode));
}

int on_utimens(const char* path, const timespec tv[2], fuse_file_info*) {
  return result(::utimensat(AT_FDCWD, resolve(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

int on_symlink(const char* target, const char* path) {
  // The target is stored as written; only the link's own path is resolved.
  return result(::symlink(target, resolve(path).c_str()));
}

int on_readlink(const char* path, char* buf, size_t size) {
  // readlink adds no terminator, so one byte is kept for it; a longer target is cut. Success is 0,
  // not the length.
  ssize_t n = ::readlink(resolve(path).c_str(), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

int on_link(const char* from, const char* to) {
  return result(::link(resolve(from).c_str(), resolve(to).c_str()));
}

int on_statfs(const char*, struct statvfs* st) {
  return result(::statvfs(backing_root().c_str(), st));
}

int on_mknod(const char* path, mode_t mode, dev_t dev) {
  return result(::mknod(resolve(path).c_str(), mode, dev));
}

// libfuse keeps a per-thread context under a key that fuse_destroy deletes first, so the context of the
// thread that destroys the session is never freed: a leak of libfuse's, not ours, which the leak checker is
// told to pass over for the loop's thread.
struct LibfuseAllocations {
#if defined(__SANITIZE_ADDRESS__)
  LibfuseAllocations() {
    __lsan_disable();
  }
  ~LibfuseAllocations() {
    __lsan_enable();
  }
#endif
};

// Owns the session from a successful mount until the loop's thread has destroyed it.
class FuseMount final : public CaseInsensitiveMount {
 public:
  explicit FuseMount(fuse* f) : fuse_(f) {
    // Destroyed on the loop's thread, once unmounted: the per-thread context libfuse makes for the teardown
    // then goes with that thread instead of outliving the test.
    loop_ = std::thread([this, unmounted = unmounted_.get_future()] {
      [[maybe_unused]] LibfuseAllocations libfuse;
      fuse_loop(fuse_);
      // The loop can end before fuse_unmount has returned in the destructor; destroying the
      // session then would free it while still in use.
      unmounted.wait();
      fuse_destroy(fuse_);
    });
  }
  // The order matters: the exit flag is set first, so the loop stops when the unmount wakes it,
  // and the promise is fulfilled only after the unmount, which lets the thread destroy the session
  // before the join.
  ~FuseMount() override {
    fuse_exit(fuse_);
    fuse_unmount(fuse_);  // wakes the loop
    unmounted_.set_value();
    loop_.join();
  }

 private:
  fuse* fuse_;
  std::promise<void> unmounted_;
  std::thread loop_;
};

}  // namespace

// On failure returns null and puts the reason in why_not.
std::unique_ptr<CaseInsensitiveMount> CaseInsensitiveMount::start(const std::filesystem::path& backing,
                                                                  const std::filesystem::path& mount_point,
                                                                  std::string& why_not, bool caching) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    why_not = "no usable /dev/fuse on this machine";
    return nullptr;
  }
  backing_root() = backing.string();
  default_caching() = caching;
  static fuse_operations ops = [] {
    fuse_operations o{};
    o.init = on_init;
    o.getattr = on_getattr;
    o.readdir = on_readdir;
    o.open = on_open;
    o.create = on_create;
    o.read = on_read;
    o.write = on_write;
    o.release = on_release;
    o.fsync = on_fsync;
    o.truncate = on_truncate;
    o.mkdir = on_mkdir;
    o.unlink = on_unlink;
    o.rmdir = on_rmdir;
    o.rename = on_rename;
    o.chmod = on_chmod;
    o.utimens = on_utimens;
    o.symlink = on_symlink;
    o.readlink = on_readlink;
    o.link = on_link;
    o.statfs = on_statfs;
    o.mknod = on_mknod;
    return o;
  }();
  char arg0[] = "dhv-casefold";
  char* argv[] = {arg0, nullptr};
  fuse_args args = FUSE_ARGS_INIT(1, argv);
  fuse* f = fuse_new(&args, &ops, sizeof ops, nullptr);
  fuse_opt_free_args(&args);
  if (!f) {
    why_not = "fuse_new failed";
    return nullptr;
  }
  if (fuse_mount(f, mount_point.c_str()) != 0) {
    // No FuseMount exists yet, so the session is destroyed here; after a successful mount that is
    // the loop thread's task.
    fuse_destroy(f);
    why_not = "cannot mount a FUSE file system here (no permission to mount?)";
    return nullptr;
  }
  return std::make_unique<FuseMount>(f);
}

}  // namespace dhv::test

#else

namespace dhv::test {

// Same signature as the FUSE variant, so callers build either way and get a reason at run time.
std::unique_ptr<CaseInsensitiveMount> CaseInsensitiveMount::start(const std::filesystem::path&,
                                                                  const std::filesystem::path&,
                                                                  std::string& why_not, bool) {
  why_not = "built without libfuse3 (the Debian package libfuse3-dev)";
  return nullptr;
}

}  // namespace dhv::test

#endif
