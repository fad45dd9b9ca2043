#include "support/http_server.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "gamegen/game_builder.hpp"
#include "platform/fd.hpp"

namespace dhv::test {

struct TestHttpServer::Content {
  std::string body;
  std::string content_type;
};

TestHttpServer::TestHttpServer() : TestHttpServer(Options{}) {}

TestHttpServer::TestHttpServer(Options options)
    : options_(options), server_(std::make_unique<httplib::Server>()) {
  // The request is the server's own object; ranges are answered here, not by httplib (see handle).
  server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    handle(const_cast<httplib::Request*>(&req), &res);
  });
  server_->set_tcp_nodelay(true);  // so a second request on a connection does not wait ~40 ms for its reply
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestHttpServer::~TestHttpServer() {
  stop();
}

void TestHttpServer::stop() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string TestHttpServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void TestHttpServer::serve_content(const std::string& path, std::string body, std::string content_type) {
  std::lock_guard lk(mu_);
  contents_[path] = std::make_shared<const Content>(Content{std::move(body), std::move(content_type)});
}

void TestHttpServer::serve_directory(const std::string& prefix, const std::filesystem::path& dir) {
  std::lock_guard lk(mu_);
  directories_[prefix] = dir;
}

void TestHttpServer::serve_version(const gamegen::GameVersion& version, const std::string& manifest_path,
                                   const std::string& chunks_prefix) {
  serve_content(manifest_path, version.manifest_text(), "application/json");
  serve_directory(chunks_prefix, version.bundles_dir);
}

void TestHttpServer::remove(const std::string& path) {
  std::lock_guard lk(mu_);
  contents_.erase(path);
}

void TestHttpServer::add_fault(const std::string& path, HttpFault fault) {
  std::lock_guard lk(mu_);
  faults_[path].push_back(fault);
}

void TestHttpServer::clear_faults() {
  std::lock_guard lk(mu_);
  faults_.clear();
}

std::size_t TestHttpServer::request_count(const std::string& path) const {
  std::lock_guard lk(mu_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

std::size_t TestHttpServer::total_requests() const {
  std::lock_guard lk(mu_);
  return total_;
}

std::vector<std::string> TestHttpServer::range_requests(const std::string& path) const {
  std::lock_guard lk(mu_);
  auto it = ranges_.find(path);
  return it == ranges_.end() ? std::vector<std::string>{} : it->second;
}

void TestHttpServer::reset_counts() {
  std::lock_guard lk(mu_);
  counts_.clear();
  ranges_.clear();
  total_ = 0;
}

namespace {

// The first and last byte of a single range "bytes=N-" or "bytes=N-M"; none for anything else.
std::optional<std::pair<std::size_t, std::size_t>> parse_range(const std::string& header) {
  std::size_t first = 0, last = SIZE_MAX;
  if (std::sscanf(header.c_str(), "bytes=%zu-%zu", &first, &last) < 1 ||
      header.find(',') != std::string::npos)
    return std::nullopt;
  return std::make_pair(first, last);
}

}  // namespace

void TestHttpServer::handle(void* request, void* response) {
  auto& req = *static_cast<httplib::Request*>(request);
  auto& res = *static_cast<httplib::Response*>(response);
  const std::string& path = req.path;
  // httplib cuts a body to the requested range by itself, even in a 200 answer: ranges are answered here.
  const std::string range = req.get_header_value("Range");
  req.ranges.clear();
  if (!options_.keep_alive) res.set_header("Connection", "close");

  std::optional<HttpFault> fault;
  std::shared_ptr<const Content> content;
  std::filesystem::path file;
  {
    std::lock_guard lk(mu_);
    ++counts_[path];
    ++total_;
    ranges_[path].push_back(range);
    if (auto f = faults_.find(path); f != faults_.end() && !f->second.empty()) {
      fault = f->second.front();
      if (f->second.front().times > 0 && --f->second.front().times == 0) f->second.pop_front();
    }
    if (auto c = contents_.find(path); c != contents_.end()) {
      content = c->second;
    } else {
      for (const auto& [prefix, dir] : directories_) {
        if (path.size() > prefix.size() + 1 && path.compare(0, prefix.size(), prefix) == 0 &&
            path[prefix.size()] == '/') {
          std::string name = path.substr(prefix.size() + 1);
          if (name.find("..") == std::string::npos) file = dir / name;
        }
      }
    }
  }
  if (fault && fault->status) {
    res.status = fault->status;
    res.set_content("injected failure", "text/plain");
    return;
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
    if (!*fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) fd.reset();
    size = fd ? static_cast<std::size_t>(st.st_size) : 0;
  }
  if (!content && !fd) {
    res.status = 404;
    res.set_content("not found", "text/plain");
    return;
  }
  const HttpFault f = fault.value_or(HttpFault{});
  auto read_at = [content, fd](std::size_t offset, char* out, std::size_t n) {
    if (content) {
      std::copy_n(content->body.data() + offset, n, out);
      return true;
    }
    return ::pread(fd->get(), out, n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
  };
  if (f.announce_length) {
    res.status = 200;
    res.set_content_provider(
        f.announce_length, type, [f](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          if (offset >= f.drop_after) return false;
          std::string junk(std::min({length, f.piece_bytes, f.drop_after - offset}), 'j');
          return sink.write(junk.data(), junk.size());
        });
    return;
  }
  if (f.endless) {
    auto whole = std::make_shared<std::string>(std::max<std::size_t>(size, 1), 'x');
    if (size > 0 && !read_at(0, whole->data(), size)) whole->assign(1, 'x');
    if (auto r = range.empty() || f.ignore_range ? std::nullopt : parse_range(range)) {
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(r->first) + "-" +
                                          std::to_string(r->first + (std::size_t{1} << 40)) + "/*");
    }
    res.set_chunked_content_provider(type, [whole, f](std::size_t sent, httplib::DataSink& sink) {
      const std::size_t want = std::max<std::size_t>(f.piece_bytes, 1);
      std::string piece;
      for (std::size_t at = sent % whole->size(); piece.size() < want; at = 0)
        piece.append(*whole, at, want - piece.size());
      if (f.delay_per_piece.count() > 0) std::this_thread::sleep_for(f.delay_per_piece);
      return sink.write(piece.data(), piece.size());
    });
    return;
  }

  std::size_t begin = 0, end = size;  // the bytes this answer carries
  if (auto r = range.empty() || f.ignore_range ? std::nullopt : parse_range(range)) {
    if (r->first >= size) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      return;
    }
    begin = std::min(size - 1, r->first + f.shift_range);
    end = std::min(size, r->second == SIZE_MAX ? size : r->second + 1);
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(begin) + "-" + std::to_string(end - 1) + "/" +
                                        std::to_string(size));
  } else {
    res.status = 200;
  }
  if (f.no_length) {
    res.set_chunked_content_provider(
        type, [read_at, f, begin, end](std::size_t sent, httplib::DataSink& sink) {
          const std::size_t at = begin + sent;
          if (at >= end) {
            sink.done();
            return true;
          }
          std::vector<char> buf(std::min(std::max<std::size_t>(f.piece_bytes, 1), end - at));
          if (!read_at(at, buf.data(), buf.size())) return false;
          return sink.write(buf.data(), buf.size());
        });
    return;
  }
  if (!fault && content && begin == 0 && end == size) {
    res.set_content(content->body, type);
    return;
  }

  const std::size_t limit =
      std::min({f.truncate_to, end, f.drop_after == SIZE_MAX ? SIZE_MAX : begin + f.drop_after});
  const std::size_t corrupt_at = f.corrupt && size > 0 ? size / 2 : SIZE_MAX;
  res.set_content_provider(
      end - begin, type,
      [read_at, f, begin, limit, corrupt_at](std::size_t offset, std::size_t length,
                                             httplib::DataSink& sink) {
        offset += begin;
        if (offset >= limit) return false;  // drops the connection before the announced end
        std::size_t n = std::min({length, std::max<std::size_t>(f.piece_bytes, 1), limit - offset});
        std::vector<char> buf(n);
        if (!read_at(offset, buf.data(), n)) return false;
        if (corrupt_at >= offset && corrupt_at < offset + n) buf[corrupt_at - offset] ^= 0x5a;
        if (f.delay_per_piece.count() > 0) std::this_thread::sleep_for(f.delay_per_piece);
        sink.write(buf.data(), n);
        return true;
      });
}

}  // namespace dhv::test
