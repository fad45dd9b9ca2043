/*
 * Serves in-memory contents and directories over loopback HTTP or HTTPS and spoils answers on
 * request. For each request, handle() records it and picks a fault and a source under the mutex,
 * then lets go of the lock and has one of the answer helpers build the reply. Body providers run
 * after handle() has returned, so they hold their own copies or shared owners of what they read.
 * Contents, faults, holds and counters are shared between the test and the server threads through
 * that one mutex.
 */
#include "support/http_server.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "gamegen/game_builder.hpp"
#include "platform/fd.hpp"

namespace dhv::test {

// Held through shared_ptr to const, so an answer being sent keeps its content when the test
// replaces or removes the entry.
struct TestHttpServer::Content : HttpAnswer {};

namespace {

// `pattern` is `path`, or ends in "*" and `path` starts with what comes before it.
bool matches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*')
    return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  return pattern == path;
}

// The entry of `path` itself, else that of the longest pattern that covers it.
template <class Map>
auto find_match(Map& map, const std::string& path) {
  auto best = map.find(path);
  if (best != map.end()) return best;
  for (auto it = map.begin(); it != map.end(); ++it)
    if (matches(it->first, path) && (best == map.end() || it->first.size() > best->first.size())) best = it;
  return best;
}

// Only this process may hold a fixed port: without SO_REUSEPORT a second server waits for the first.
void reuse_address_only(int sock) {
  // SO_REUSEADDR still allows a port to be bound again while old connections on it linger in
  // TIME_WAIT.
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace

TestHttpServer::TestHttpServer() : TestHttpServer(Options{}) {}

// An unusable certificate or a failed bind to a free port leaves the object without a thread,
// which valid() reports; only a fixed port that stays busy throws.
TestHttpServer::TestHttpServer(Options options) : options_(std::move(options)) {
  if (options_.tls_certificate.empty())
    server_ = std::make_unique<httplib::Server>();
  else
    server_ =
        std::make_unique<httplib::SSLServer>(options_.tls_certificate.c_str(), options_.tls_key.c_str());
  // The request is the server's own object; ranges are answered here, not by httplib (see handle).
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    handle(const_cast<httplib::Request*>(&req), &res);
  };
  server_->Get(R"(/.*)", handler);
  server_->Post(R"(/.*)", handler);
  server_->set_tcp_nodelay(true);  // so a second request on a connection does not wait ~40 ms for its reply
  server_->set_socket_options(reuse_address_only);
  // httplib owns and deletes the pool. A held request occupies one of its threads, so this number
  // also limits how many can be held at once; 0 keeps httplib's default.
  if (const std::size_t n = options_.threads)
    server_->new_task_queue = [n] { return new httplib::ThreadPool(n); };
  if (!server_->is_valid()) return;
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else {
    const auto give_up = std::chrono::steady_clock::now() + options_.port_wait;
    // Binding is tried before the deadline is checked, so a zero wait still makes one attempt.
    while (!server_->bind_to_port("127.0.0.1", options_.port)) {
      if (std::chrono::steady_clock::now() >= give_up)
        throw std::runtime_error("port " + std::to_string(options_.port) + " stayed busy");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    port_ = options_.port;
  }
  if (port_ <= 0) return;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestHttpServer::~TestHttpServer() {
  stop();
}

// May be called again, as the destructor does after an explicit stop: once joined, the thread is
// no longer joinable.
void TestHttpServer::stop() {
  release_held();  // a held request would keep the server's threads from ending
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

bool TestHttpServer::valid() const {
  return server_->is_valid() && port_ > 0;
}

std::string TestHttpServer::base_url() const {
  return (options_.tls_certificate.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") +
         std::to_string(port_);
}

void TestHttpServer::serve_content(const std::string& path, std::string body, std::string content_type) {
  HttpAnswer answer;
  answer.body = std::move(body);
  answer.content_type = std::move(content_type);
  serve(path, std::move(answer));
}

void TestHttpServer::serve(const std::string& path, HttpAnswer answer) {
  std::lock_guard lk(mu_);
  // A new object replaces the old pointer instead of changing it, since running answers may still
  // read the old one.
  contents_[path] = std::make_shared<const Content>(Content{std::move(answer)});
}

// `prefix` goes without a trailing slash, because handle() expects the slash right after it. Files
// are opened at request time, so later changes on disk show up.
void TestHttpServer::serve_directory(const std::string& prefix, const std::filesystem::path& dir) {
  std::lock_guard lk(mu_);
  directories_[prefix] = dir;
}

void TestHttpServer::serve_version(const gamegen::GameVersion& version, const std::string& manifest_path,
                                   const std::string& chunks_prefix) {
  serve_content(manifest_path, version.manifest_text(), "application/json");
  serve_directory(chunks_prefix, version.bundles_dir);
}

// Takes the key exactly as it was registered; a pattern is not expanded here.
void TestHttpServer::remove(const std::string& path) {
  std::lock_guard lk(mu_);
  contents_.erase(path);
}

void TestHttpServer::add_fault(const std::string& path, HttpFault fault) {
  std::lock_guard lk(mu_);
  // Faults for a path queue up, and a later one takes effect only when those before it are used
  // up.
  faults_[path].push_back(fault);
}

void TestHttpServer::clear_faults() {
  std::lock_guard lk(mu_);
  faults_.clear();
}

void TestHttpServer::clear_faults(const std::string& path) {
  std::lock_guard lk(mu_);
  faults_.erase(path);
}

bool TestHttpServer::wait_held(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // Waits for exactly `n` held requests, not at least `n`, and returns false if the timeout passes
  // first.
  return held_cv_.wait_for(lk, timeout, [&] { return held_ == n; });
}

std::size_t TestHttpServer::most_held() const {
  std::lock_guard lk(mu_);
  return most_held_;
}

void TestHttpServer::release_held() {
  std::lock_guard lk(mu_);
  // Stays set for good: requests that meet a hold after this pass straight through.
  released_ = true;
  held_cv_.notify_all();
}

void TestHttpServer::hold_request() {
  std::unique_lock lk(mu_);
  // The peak is kept separately because held_ falls again on release, so most_held() still tells
  // how many requests overlapped.
  most_held_ = std::max(most_held_, ++held_);
  // Wakes wait_held(), which shares this condition variable with the held requests; notify_all is
  // needed because the two sides wait for different things.
  held_cv_.notify_all();
  held_cv_.wait(lk, [this] { return released_; });
  --held_;
}

std::size_t TestHttpServer::request_count(const std::string& path) const {
  std::lock_guard lk(mu_);
  return static_cast<std::size_t>(std::count_if(
      seen_.begin(), seen_.end(), [&](const RecordedRequest& r) { return matches(path, r.path); }));
}

std::size_t TestHttpServer::total_requests() const {
  std::lock_guard lk(mu_);
  return seen_.size();
}

std::vector<std::string> TestHttpServer::range_requests(const std::string& path) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& r : seen_)
    if (matches(path, r.path)) out.push_back(r.header("Range").value_or(""));
  return out;
}

std::vector<RecordedRequest> TestHttpServer::requests() const {
  std::lock_guard lk(mu_);
  return seen_;
}

std::optional<RecordedRequest> TestHttpServer::last_request() const {
  std::lock_guard lk(mu_);
  if (seen_.empty()) return std::nullopt;
  return seen_.back();
}

// Counts what was handed over for sending, which may exceed what a client received. Junk bodies,
// injected failures and contents with a status other than 200 are not counted.
std::uint64_t TestHttpServer::bytes_sent(const std::string& path) const {
  std::lock_guard lk(mu_);
  std::uint64_t sum = 0;
  for (const auto& [p, n] : sent_)
    if (matches(path, p)) sum += n;
  return sum;
}

void TestHttpServer::count_sent(const std::string& path, std::uint64_t n) {
  std::lock_guard lk(mu_);
  sent_[path] += n;
}

// Clears requests and byte counts only; faults, contents and the hold state stay.
void TestHttpServer::reset_counts() {
  std::lock_guard lk(mu_);
  seen_.clear();
  sent_.clear();
}

namespace {

// The first and last byte of a single range "bytes=N-" or "bytes=N-M"; none for anything else.
std::optional<std::pair<std::size_t, std::size_t>> parse_range(const std::string& header) {
  std::size_t first = 0, last = SIZE_MAX;
  // One parsed number is enough: "bytes=5-" leaves `last` at SIZE_MAX, meaning up to the end,
  // while "bytes=5-9" gives 5 and 9. A comma marks a list of ranges, which is turned down.
  if (std::sscanf(header.c_str(), "bytes=%zu-%zu", &first, &last) < 1 ||
      header.find(',') != std::string::npos)
    return std::nullopt;
  return std::make_pair(first, last);
}

using ReadAt = std::function<bool(std::size_t offset, char* out, std::size_t n)>;
using CountSent = std::function<void(std::size_t n)>;

// A 200 that announces a length and sends junk.
void answer_junk(httplib::Response& res, const HttpFault& f, const std::string& type) {
  res.status = 200;
  res.set_content_provider(f.announce_length, type,
                           [f](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             // Returning false before the announced length is reached breaks the
                             // connection in the middle of the body.
                             if (offset >= f.drop_after) return false;
                             std::string junk(std::min({length, f.piece_bytes, f.drop_after - offset}), 'j');
                             return sink.write(junk.data(), junk.size());
                           });
}

// The content over and over without a length, until drop_after.
void answer_endless(httplib::Response& res, const HttpFault& f, const std::string& range, std::size_t size,
                    const std::string& type, const ReadAt& read_at, CountSent count) {
  // At least one byte long, since the provider takes a remainder by this size and its fill loop
  // must make progress. Content that cannot be read becomes a single 'x'.
  auto whole = std::make_shared<std::string>(std::max<std::size_t>(size, 1), 'x');
  if (size > 0 && !read_at(0, whole->data(), size)) whole->assign(1, 'x');
  if (auto r = range.empty() || f.ignore_range ? std::nullopt : parse_range(range)) {
    // The range end is made up, 1 TiB past the start, and the total is given as unknown, so the
    // headers set no useful bound.
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(r->first) + "-" +
                                        std::to_string(r->first + (std::size_t{1} << 40)) + "/*");
  }
  res.set_chunked_content_provider(type, [whole, f, count](std::size_t sent, httplib::DataSink& sink) {
    if (sent >= f.drop_after) return false;
    const std::size_t want = std::min(std::max<std::size_t>(f.piece_bytes, 1), f.drop_after - sent);
    std::string piece;
    // Wraps around the content: with "abcde", 3 bytes sent and 4 wanted, it appends "de" from
    // position 3, then "ab" from 0.
    for (std::size_t at = sent % whole->size(); piece.size() < want; at = 0)
      piece.append(*whole, at, want - piece.size());
    if (f.delay_per_piece.count() > 0) std::this_thread::sleep_for(f.delay_per_piece);
    count(piece.size());
    return sink.write(piece.data(), piece.size());
  });
}

// The bytes a request asks for, whole or as a range, spoiled as the fault says.
void answer_bytes(httplib::Response& res, const HttpFault& f, const std::string& range, std::size_t size,
                  const std::string& type, const ReadAt& read_at, const CountSent& count) {
  std::size_t begin = 0, end = size;  // the bytes this answer carries
  if (auto r = range.empty() || f.ignore_range ? std::nullopt : parse_range(range)) {
    // Empty content always ends here when a range is asked for, so the size - 1 below cannot wrap.
    if (r->first >= size) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      return;
    }
    // The header names the shifted start, so a client can notice it: for 100 bytes, "bytes=10-19"
    // with a shift of 5 yields "bytes 15-19/100".
    begin = std::min(size - 1, r->first + f.shift_range);
    // Turns the inclusive last byte into an exclusive end; an open range is handled apart because
    // SIZE_MAX + 1 would wrap to 0.
    end = std::min(size, r->second == SIZE_MAX ? size : r->second + 1);
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(begin) + "-" + std::to_string(end - 1) + "/" +
                                        std::to_string(size));
  } else {
    res.status = 200;
  }
  // Without a length, only done() tells the client that the body is complete. Of the remaining
  // fault settings, this branch applies just piece_bytes.
  if (f.no_length) {
    res.set_chunked_content_provider(
        type, [read_at, count, f, begin, end](std::size_t sent, httplib::DataSink& sink) {
          const std::size_t at = begin + sent;
          if (at >= end) {
            sink.done();
            return true;
          }
          std::vector<char> buf(std::min(std::max<std::size_t>(f.piece_bytes, 1), end - at));
          if (!read_at(at, buf.data(), buf.size())) return false;
          count(buf.size());
          return sink.write(buf.data(), buf.size());
        });
    return;
  }
  // An absolute position in the content: truncate_to counts from its start, drop_after from the
  // start of this answer. For bytes 40 to 79, a drop_after of 10 gives 50, and a truncate_to of 45
  // lowers that to 45. The SIZE_MAX test keeps the sum from wrapping.
  const std::size_t limit =
      std::min({f.truncate_to, end, f.drop_after == SIZE_MAX ? SIZE_MAX : begin + f.drop_after});
  // The middle of the whole content, not of the range: of 100 bytes it is byte 50, and a range
  // that misses it arrives unchanged.
  const std::size_t corrupt_at = f.corrupt && size > 0 ? size / 2 : SIZE_MAX;
  // Announces the full length even when `limit` is lower, which is how the client can tell that
  // the body was cut short.
  res.set_content_provider(
      end - begin, type,
      [read_at, count, f, begin, limit, corrupt_at](std::size_t offset, std::size_t length,
                                                    httplib::DataSink& sink) {
        // httplib counts from the start of the answer; from here on the offset is a position in
        // the content, like `limit` and `corrupt_at`.
        offset += begin;
        if (offset >= limit) return false;  // drops the connection before the announced end
        std::size_t n = std::min({length, std::max<std::size_t>(f.piece_bytes, 1), limit - offset});
        std::vector<char> buf(n);
        if (!read_at(offset, buf.data(), n)) return false;
        if (corrupt_at >= offset && corrupt_at < offset + n) buf[corrupt_at - offset] ^= 0x5a;
        if (f.delay_per_piece.count() > 0) std::this_thread::sleep_for(f.delay_per_piece);
        count(n);
        sink.write(buf.data(), n);
        return true;
      });
}

}  // namespace

void TestHttpServer::handle(void* request, void* response) {
  auto& req = *static_cast<httplib::Request*>(request);
  auto& res = *static_cast<httplib::Response*>(response);
  const std::string path = req.path;
  // httplib cuts a body to the requested range by itself, even in a 200 answer: ranges are answered here.
  const std::string range = req.get_header_value("Range");
  req.ranges.clear();
  if (!options_.keep_alive) res.set_header("Connection", "close");

  std::optional<HttpFault> fault;
  std::shared_ptr<const Content> content;
  std::filesystem::path file;
  {
    std::lock_guard lk(mu_);
    // Recorded before any hold or fault, so a request that is held or fails is counted too.
    seen_.push_back(recorded_request(req));
    if (auto f = find_match(faults_, path); f != faults_.end() && !f->second.empty()) {
      fault = f->second.front();
      // The copy above is taken first. A positive `times` counts down and removes the fault at
      // zero, so 2 spoils two requests; a `times` of 0 leaves it in place until it is cleared.
      if (f->second.front().times > 0 && --f->second.front().times == 0) f->second.pop_front();
    }
    if (auto c = find_match(contents_, path); c != contents_.end()) {
      content = c->second;
    } else {
      for (const auto& [prefix, dir] : directories_) {
        // The slash must follow the prefix, with a name after it: "/chunks" serves "/chunks/ab"
        // but not "/chunksX/ab" or "/chunks/".
        if (path.size() > prefix.size() + 1 && path.compare(0, prefix.size(), prefix) == 0 &&
            path[prefix.size()] == '/') {
          std::string name = path.substr(prefix.size() + 1);
          // A name with ".." leaves `file` empty, which ends in the 404 below.
          if (name.find("..") == std::string::npos) file = dir / name;
        }
      }
    }
  }
  // Outside the locked block because hold_request() takes the same mutex. After release the rest
  // of the fault still applies.
  if (fault && fault->hold) hold_request();
  if (fault && fault->status) {
    res.status = fault->status;
    // 204 and 304 answers carry no body in HTTP.
    if (fault->status != 204 && fault->status != 304) res.set_content("injected failure", "text/plain");
    return;
  }
  if (content) {
    for (const auto& [name, value] : content->headers) res.set_header(name, value);
    // A content with its own status is sent whole: ranges and the fault's body settings do not
    // apply.
    if (content->status != 200) {
      res.status = content->status;
      if (!content->body.empty()) res.set_content(content->body, content->content_type);
      return;
    }
  }

  std::shared_ptr<UniqueFd> fd;
  std::size_t size = 0;
  std::string type = "application/octet-stream";
  if (content) {
    size = content->body.size();
    type = content->content_type;
  } else if (!file.empty()) {
    fd = std::make_shared<UniqueFd>(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    // Missing files, directories and other non-regular files all lose the descriptor here and
    // become a 404.
    if (!*fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) fd.reset();
    size = fd ? static_cast<std::size_t>(st.st_size) : 0;
  }
  if (!content && !fd) {
    res.status = 404;
    res.set_content("not found", "text/plain");
    return;
  }
  const HttpFault f = fault.value_or(HttpFault{});
  // Shares ownership of the content or descriptor, so either lasts as long as the provider.
  // Callers must keep offset + n within `size`, as the in-memory copy does not check. pread leaves
  // the file position alone, and a short read, as from a file that shrank, counts as failure.
  ReadAt read_at = [content, fd](std::size_t offset, char* out, std::size_t n) {
    if (content) {
      std::copy_n(content->body.data() + offset, n, out);
      return true;
    }
    return ::pread(fd->get(), out, n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
  };
  CountSent count = [this, path](std::size_t n) { count_sent(path, n); };
  // The order decides when several are set: an announced length goes before an endless body, and
  // both before the ordinary answer.
  if (f.announce_length) return answer_junk(res, f, type);
  if (f.endless) return answer_endless(res, f, range, size, type, read_at, count);
  // Whole in-memory content without a fault needs no provider, so its bytes are counted at once. A
  // Range header that does not parse is ignored and gets the full 200.
  if (!fault && content && (range.empty() || !parse_range(range))) {
    count(size);
    res.status = 200;
    res.set_content(content->body, type);
    return;
  }
  answer_bytes(res, f, range, size, type, read_at, count);
}

}  // namespace dhv::test
