// The HTTP client over libcurl: statuses, redirects, the scheme policy, body caps, time limits, callbacks
// that throw, and the trusted roots of every request.
#include "platform/http.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <fstream>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/http_head.hpp"
#include "platform/http_trust.hpp"
#include "support/gzip_bomb.hpp"
#include "support/http_server.hpp"

namespace dhv::http {
namespace {

// The tests' own root and a server certificate for 127.0.0.1 signed by it.
const std::filesystem::path kRootFixtures =
    std::filesystem::path(DHV_SOURCE_DIR) / "tests" / "support" / "planted_root";

// Reads the whole fixture as raw bytes. A file that cannot be opened gives an empty string and no
// error here; the failure then shows in the caller, because parse_roots refuses an empty set.
std::string read_fixture(const char* name) {
  std::ifstream in(kRootFixtures / name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// GoogleTest builds a new fixture object for each test, so server_ starts without requests from
// another test and last_request() can only answer for the running one. Members are destroyed in
// reverse order: client_ goes first, while the server it talked to is still there. Keep server_
// declared before client_.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.serve_content("/hello", "hello world", "text/plain");
    server_.serve("/missing", {.body = "nope", .content_type = "text/plain", .status = 404});
    server_.serve("/redirect", {.status = 302, .headers = {{"Location", base() + "/hello"}}});
    // The .invalid top-level domain is reserved and never resolves. If the redirect were followed,
    // the call would fail on the name lookup instead of with Kind::Scheme, so the test can tell a
    // policy refusal from a network failure.
    server_.serve("/away", {.status = 302, .headers = {{"Location", "http://example.invalid/x"}}});
    server_.serve_content("/big", std::string(100000, 'x'));
    // 1 GiB of zeros in about 1 MB
    server_.serve("/bomb", {.body = test::gzip_bomb(1024), .headers = {{"Content-Encoding", "gzip"}}});
    // The bodies of these two paths don't matter: the tests that use them look at what the server
    // received, through last_request().
    server_.serve_content("/encodings", "");
    server_.serve_content("/echo", "");
  }
  std::string base() const { return server_.base_url(); }

  test::TestHttpServer server_;
  Client client_;
};

TEST_F(HttpTest, GetsBodyStatusReasonAndHeaders) {
  Request plain;
  plain.accept_encoding = false;  // an encoded body has no known length
  auto r = client_.get(base() + "/hello", plain);
  ASSERT_TRUE(r.ok()) << format_error_chain(r.error().chain);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->reason, "OK");
  EXPECT_EQ(r->body, "hello world");
  EXPECT_EQ(r->header("Content-Type"), "text/plain");
  EXPECT_EQ(r->content_length(), 11u);

  auto m = client_.get(base() + "/missing");
  // A 404 is still a successful call: the Result fails when no usable response came back, while
  // the status is the caller's to judge, through is_success().
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->status, 404);
  EXPECT_EQ(m->reason, "Not Found");
  EXPECT_FALSE(m->is_success());
}

TEST_F(HttpTest, FollowsRedirectsAndReportsFinalUrl) {
  auto r = client_.get(base() + "/redirect");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, "hello world");
  EXPECT_EQ(r->final_url, base() + "/hello");
}

TEST_F(HttpTest, RefusesPlainHttpToNonLoopbackAlsoOnRedirect) {
  auto r = client_.get(base() + "/away");
  ASSERT_FALSE(r.ok());
  // The first URL is loopback and passes the policy, so this failure can only come from checking
  // the Location target as well. A check of the starting URL alone would let the second hop
  // through.
  EXPECT_EQ(r.error().kind, Error::Kind::Scheme);

  struct Case {
    std::string url;
    SchemePolicy policy;
    bool ok;
  } cases[] = {
      {"https://example.com/a", SchemePolicy::HttpsOrLoopbackHttp, true},
      {"http://example.com/a", SchemePolicy::HttpsOrLoopbackHttp, false},
      {"http://example.com/a", SchemePolicy::HttpOrHttps, true},
      {"http://127.0.0.1:8080/a", SchemePolicy::HttpsOrLoopbackHttp, true},
      {"http://[::1]:8080/a", SchemePolicy::HttpsOrLoopbackHttp, true},
      {"http://LOCALHOST/a", SchemePolicy::HttpsOrLoopbackHttp, true},
      {"http://127.0.0.2/a", SchemePolicy::HttpsOrLoopbackHttp, false},
      {"file:///etc/passwd", SchemePolicy::HttpOrHttps, false},
      {"ftp://example.com/a", SchemePolicy::HttpOrHttps, false},
      {"not a url", SchemePolicy::HttpOrHttps, false},
      {"", SchemePolicy::HttpOrHttps, false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_url(c.url, c.policy).ok(), c.ok) << c.url;

  auto f = client_.get("file:///etc/passwd");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().kind, Error::Kind::Scheme);
  // The chain runs from the outermost text to the innermost cause, so at(0) names the request and
  // its URL, while other tests read the cause from back(). A URL refused by the policy gets the
  // same outer wording as a transfer that failed.
  EXPECT_EQ(f.error().chain.texts.at(0), "error sending request for url (file:///etc/passwd)");
}

TEST_F(HttpTest, ConnectionRefusedIsConnectError) {
  // A port that was served a moment ago: nothing listens on it now.
  test::TestHttpServer gone;
  const int port = gone.port();
  gone.stop();
  auto r = client_.get("http://127.0.0.1:" + std::to_string(port) + "/x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Error::Kind::Connect);
  // response_started tells a caller whether any of the response had arrived. Here the connection
  // was never made, so it must stay false; the tests that fail in the middle of a body expect
  // true.
  EXPECT_FALSE(r.error().response_started);
  EXPECT_EQ(r.error().chain.texts.size(), 2u);
}

TEST_F(HttpTest, BodyCapStreamingAndCancel) {
  Request capped;
  capped.max_body_bytes = 1000;
  auto r = client_.get(base() + "/big", capped);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Error::Kind::TooLarge);

  Request streamed;
  std::uint64_t seen = 0, last_progress = 0;
  // Returning true tells the client to go on. Once on_body is set the chunks go to it alone and
  // the response's own body stays empty, as checked below.
  streamed.on_body = [&](std::string_view chunk) {
    seen += chunk.size();
    return true;
  };
  streamed.on_progress = [&](std::uint64_t now, std::optional<std::uint64_t>) { last_progress = now; };
  auto s = client_.get(base() + "/big", streamed);
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->body.empty());
  EXPECT_EQ(seen, 100000u);
  EXPECT_EQ(last_progress, 100000u);

  // The flag is already set when the call starts, so even a tiny response must not come back as a
  // success. The request holds a pointer to it, so the flag has to outlive the call.
  std::atomic<bool> cancel{true};
  Request cancelled;
  cancelled.cancel = &cancel;
  auto c = client_.get(base() + "/hello", cancelled);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind, Error::Kind::Cancelled);
}

TEST_F(HttpTest, OffersGzipAndBrotliOnlyOrNoEncodingAtAll) {
  for (bool offer : {true, false}) {
    Request req;
    req.accept_encoding = offer;
    auto r = client_.get(base() + "/encodings", req);
    ASSERT_TRUE(r.ok()) << format_error_chain(r.error().chain);
    // nullopt means the header was not sent at all, which is different from an empty
    // Accept-Encoding. The exact string also fixes the order of the two encodings and keeps out
    // whatever else libcurl was built with.
    EXPECT_EQ(server_.last_request()->header("Accept-Encoding"),
              offer ? std::optional<std::string>("gzip, br") : std::nullopt);
  }
}

TEST_F(HttpTest, DecodedBytesAreCappedAsTheyArrive) {
  // 4 << 20 is 4194304, the number expected in the error text below. The compressed body is about
  // 1 MB and so under the cap; only a count of decoded bytes can trip it.
  constexpr std::uint64_t kCap = 4 << 20;
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "collected");
    Request req;
    req.max_body_bytes = kCap;
    std::uint64_t seen = 0;
    // The comma expression adds the size and then yields true, so the consumer itself never stops
    // the transfer and the cap must do it.
    if (streamed) req.on_body = [&](std::string_view piece) { return seen += piece.size(), true; };
    auto r = client_.get(base() + "/bomb", req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Error::Kind::TooLarge);
    EXPECT_TRUE(r.error().response_started);
    EXPECT_EQ(r.error().chain.texts.back(), "response body exceeds 4194304 bytes");
    // The piece that would cross the cap must be refused before it is handed on: a consumer may
    // see up to 4194304 bytes, never more. In the collected round seen stays 0 and this holds
    // trivially.
    EXPECT_LE(seen, kCap);
  }
  // Without encodings offered the compressed bytes arrive as they are, under the cap.
  Request raw;
  raw.accept_encoding = false;
  raw.max_body_bytes = kCap;
  auto r = client_.get(base() + "/bomb", raw);
  ASSERT_TRUE(r.ok()) << format_error_chain(r.error().chain);
  EXPECT_LT(r->body.size(), std::size_t{2} << 20);
  // 1f 8b are the two bytes that open a gzip stream, so the body was passed on undecoded.
  EXPECT_EQ(r->body.substr(0, 2), "\x1f\x8b");
}

TEST_F(HttpTest, TimeLimitCoversDecoding) {
  // The compressed body arrives in a few reads; decoding it takes many writes. Each write here is slow, so
  // without a check between writes the call would run far past its limit before libcurl looks at the clock.
  using namespace std::chrono;
  Request req;
  req.timeout = milliseconds(300);
  // Taken before the call, so this deadline falls slightly ahead of the client's own. A write in
  // that gap, or one that began just after the last check passed, counts as late without being
  // wrong; hence the allowance of two below.
  const auto deadline = steady_clock::now() + req.timeout;
  int late_writes = 0;
  req.on_body = [&](std::string_view) {
    if (steady_clock::now() >= deadline) ++late_writes;
    // With pieces of 16 KiB, 1 GiB takes 65536 writes, and at 2 ms each that is over two minutes.
    // The 300 ms limit therefore has to strike during decoding.
    std::this_thread::sleep_for(milliseconds(2));
    return true;
  };
  auto r = client_.get(base() + "/bomb", req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Error::Kind::Timeout);
  // rfind with position 0 can match only at the very start, so this is a "starts with" test. The
  // rest of the message holds measured figures that change from run to run.
  EXPECT_EQ(r.error().chain.texts.back().rfind("Operation timed out after ", 0), 0u)
      << r.error().chain.texts.back();
  EXPECT_LE(late_writes, 2);
}

// libcurl is C code, and an exception must not unwind through its frames. The client has to catch
// whatever a callback throws, stop the transfer and turn the exception into an error: a fixed text
// for bad_alloc, what() for other standard exceptions, and a general text for anything else, such
// as the thrown int.
TEST_F(HttpTest, ExceptionsInCallbacksEndTheTransferWithAnError) {
  struct Case {
    const char* name;
    std::function<void(Request&)> arm;
    std::string detail;
  };
  const Case cases[] = {
      {"body consumer out of memory",
       [](Request& r) { r.on_body = [](std::string_view) -> bool { throw std::bad_alloc(); }; },
       "out of memory while receiving the response"},
      {"progress observer throws",
       [](Request& r) {
         r.on_progress = [](std::uint64_t, std::optional<std::uint64_t>) {
           throw std::runtime_error("observer");
         };
       },
       "observer"},
      {"body consumer throws a non-exception",
       [](Request& r) { r.on_body = [](std::string_view) -> bool { throw 7; }; },
       "unknown failure while receiving the response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    c.arm(req);
    auto r = client_.get(base() + "/big", req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Error::Kind::Other);
    // True for the throwing progress observer too, which means that progress is not reported
    // before the response head has arrived.
    EXPECT_TRUE(r.error().response_started);
    EXPECT_EQ(r.error().chain.texts.back(), c.detail);
  }
  // The thread's handle is still good for the next request.
  auto after = client_.get(base() + "/hello");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->body, "hello world");
}

TEST_F(HttpTest, StreamsTheBodyIntoTheCallersOwnMemory) {
  // How the download stage receives bundles: every byte, in order, reaches the caller's sink, and the layer
  // collects no copy of its own on the side.
  std::string storage;
  Request req;
  req.url = base() + "/big";
  req.on_body = [&](std::string_view chunk) {
    storage.append(chunk);
    return true;
  };
  auto r = client_.perform(req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(storage, std::string(100000, 'x'));
  // Capacity is compared rather than size, because a buffer that was filled and then cleared would
  // have size 0 but keep its allocation. The capacity of a fresh string shows that nothing of note
  // was ever stored there.
  EXPECT_EQ(r->body.capacity(), std::string().capacity());
}

TEST(HttpTrustStore, EveryRequestTrustsItsRootsAndNeitherTheCaFileNorTheCaDirectory) {
  // Without roots of its own a request trusts the built-in set, put in place by the hook; with them, those
  // instead, as a blob. Either way the system's CA file and CA directory are cleared, and no store of
  // libcurl's cache stands in for the connection's own.
  const std::string given = "-----BEGIN CERTIFICATE-----\n...\n-----END CERTIFICATE-----\n";
  for (const std::optional<std::string>& pem : {std::optional<std::string>(), std::optional(given)}) {
    SCOPED_TRACE(pem ? "given roots" : "built-in roots");
    // The caller supplies the blob because the option carries only a pointer to it, and the blob
    // in turn points into the PEM text. Both must stay alive and unmoved while the options are in
    // use. The loop variable is a reference, so the data() comparison below is with the very
    // string that was passed in.
    curl_blob blob{};
    auto options = detail::trust_options(pem, blob);
    ASSERT_EQ(options.size(), 4u);
    if (pem) {
      EXPECT_EQ(options[0].option, CURLOPT_CAINFO_BLOB);
      EXPECT_EQ(std::get<curl_blob*>(options[0].value), &blob);
      EXPECT_EQ(blob.data, pem->data());
      EXPECT_EQ(blob.len, pem->size());
    } else {
      EXPECT_EQ(options[0].option, CURLOPT_SSL_CTX_FUNCTION);
      EXPECT_EQ(std::get<curl_ssl_ctx_callback>(options[0].value), &detail::add_builtin_roots);
    }
    // Null has to be set explicitly: libcurl can be built with default paths for both the CA file
    // and the CA directory, and those would stay in force if the options were merely left out.
    EXPECT_EQ(options[1].option, CURLOPT_CAINFO);
    EXPECT_EQ(std::get<const char*>(options[1].value), nullptr);
    EXPECT_EQ(options[2].option, CURLOPT_CAPATH);
    EXPECT_EQ(std::get<const char*>(options[2].value), nullptr);
    EXPECT_EQ(options[3].option, CURLOPT_CA_CACHE_TIMEOUT);
    // Zero turns the CA store cache off. curl_easy_setopt is variadic, so the argument type
    // matters: libcurl reads a long here, and std::get<long> throws if the variant holds another
    // type.
    EXPECT_EQ(std::get<long>(options[3].value), 0);
  }
}

// Lets unique_ptr free the context even when an assertion leaves the test early.
struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// The certificates in a TLS context's store.
std::vector<X509*> store_certificates(SSL_CTX* ctx) {
  // The "get0" calls lend pointers without raising reference counts, so the result must not be
  // freed and is valid only while the context's store lives. A store can also hold revocation
  // lists, for which the certificate getter returns null; those are skipped.
  std::vector<X509*> out;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
    if (X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) out.push_back(x);
  return out;
}

// Counts the opening markers without decoding anything, which gives a figure independent of the
// parser under test. Searching again from pos + 1 is enough to move past the current match.
std::size_t pem_certificates(std::string_view pem) {
  std::size_t n = 0;
  for (auto pos = pem.find("-----BEGIN CERTIFICATE-----"); pos != std::string_view::npos;
       pos = pem.find("-----BEGIN CERTIFICATE-----", pos + 1))
    ++n;
  return n;
}

TEST(HttpTrustStore, EachNewConnectionGetsTheBuiltInRootsParsedOnce) {
  const auto& builtin = detail::builtin_certificates();
  ASSERT_TRUE(builtin.ok()) << builtin.error();
  ASSERT_EQ(builtin->size(), pem_certificates(detail::builtin_roots()));
  // The set holds addresses, not contents, so comparing it with the store's pointers shows that
  // the same certificate objects are shared by both connections rather than parsed or copied for
  // each.
  std::set<X509*> parsed;
  for (const auto& c : *builtin) parsed.insert(c.get());
  // Read after builtin_certificates() has done its work, so the one necessary parse is already
  // counted and any later rise would come from the hook.
  const std::uint64_t parses = detail::root_parses();
  for (int connection = 0; connection < 2; ++connection) {
    SCOPED_TRACE(connection);
    std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
    // The hook is called directly, in the way libcurl would call it for a new connection. It has
    // to manage with the context alone: the curl handle and the user pointer are both null here.
    ASSERT_EQ(detail::add_builtin_roots(nullptr, ctx.get(), nullptr), CURLE_OK);
    auto in_store = store_certificates(ctx.get());
    EXPECT_EQ(std::set<X509*>(in_store.begin(), in_store.end()), parsed);  // the very certificates, no copies
  }
  EXPECT_EQ(detail::root_parses(), parses);
}

TEST(HttpTrustStore, APemSetIsEveryCertificateInItAndNothingElse) {
  struct Case {
    const char* name;
    std::string pem;
    std::optional<std::size_t> certificates;  // none: refused
  } cases[] = {
      {"one root", read_fixture("root.pem"), 1},
      {"two, with text around them", "roots\n" + read_fixture("root.pem") + "\n" + read_fixture("server.pem"),
       2},
      {"not base64 inside", "-----BEGIN CERTIFICATE-----\n*not base64*\n-----END CERTIFICATE-----\n",
       std::nullopt},
      {"no certificate", "just text\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = detail::parse_roots(c.pem);
    // Input without a usable certificate must be an error, not an empty list. The second case also
    // shows that the count is of certificates as such: server.pem is not a root, yet it is
    // included.
    ASSERT_EQ(r.ok(), c.certificates.has_value());
    if (r) {
      EXPECT_EQ(r->size(), *c.certificates);
    }
  }
}

// HTTPS on 127.0.0.1 with a certificate that only the tests' own root vouches for; every connection is closed
// after one request, so each request opens a new one.
class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.serve_content("/hello", "hello world", "text/plain"); }

  test::TestHttpServer server_{
      {.tls_certificate = kRootFixtures / "server.pem", .tls_key = kRootFixtures / "server.key"}};
  Client client_;
};

TEST_F(HttpsTest, NewConnectionsTrustTheirRootsWithoutParsingTheBuiltInSetAgain) {
  // Each round opens two new connections: one with the built-in roots, refused in the handshake by the
  // store the hook filled (a hook that failed would say so instead), and one with the test's root. Neither
  // parses the built-in set again, and neither takes up the other's TLS session.
  Request req;
  req.url = "https://127.0.0.1:" + std::to_string(server_.port()) + "/hello";
  (void)detail::builtin_certificates();
  const std::uint64_t parses = detail::root_parses();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Needed from the second round on, when the test's root is still set from the round before.
    // That refusal, coming after a trusted connection, is the telling one: a resumed TLS session
    // skips the certificate check and would let the request succeed.
    req.ca_bundle.reset();
    auto refused = client_.perform(req);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(format_error_chain(refused.error().chain).find("SSL certificate problem"), std::string::npos)
        << format_error_chain(refused.error().chain);
    req.ca_bundle = read_fixture("root.pem");
    auto trusted = client_.perform(req);
    ASSERT_TRUE(trusted.ok()) << format_error_chain(trusted.error().chain);
    EXPECT_EQ(trusted->body, "hello world");
  }
  EXPECT_EQ(detail::root_parses(), parses);
}

TEST_F(HttpTest, ResponseHeadIsSeenOnceBeforeTheBodyAndCanRefuseIt) {
  struct Case {
    const char* path;
    bool accept;
    std::vector<long> heads;  // statuses seen, redirects followed not among them
    bool ok;
    std::uint64_t body_bytes;
  } cases[] = {
      {"/hello", true, {200}, true, 11},
      {"/redirect", true, {200}, true, 11},
      {"/missing", false, {404}, false, 0},
      {"/big", false, {200}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request req;
    std::vector<long> heads;
    std::uint64_t body_bytes = 0;
    bool body_before_head = false;
    // Runs once per call with the status of the final response: for /redirect it sees 200, not the
    // 302 on the way. Returning false ends the transfer before any body byte is delivered, and the
    // call then fails with Kind::Cancelled, as it does for the cancel flag.
    req.on_response_head = [&](long status) {
      heads.push_back(status);
      return c.accept;
    };
    req.on_body = [&](std::string_view chunk) {
      // The |= makes the flag stick, so one early chunk is remembered even if later ones arrive in
      // order. The progress callback below feeds the same flag.
      body_before_head |= heads.empty();
      body_bytes += chunk.size();
      return true;
    };
    req.on_progress = [&](std::uint64_t, std::optional<std::uint64_t>) { body_before_head |= heads.empty(); };
    auto r = client_.get(base() + c.path, req);
    EXPECT_EQ(heads, c.heads);
    EXPECT_FALSE(body_before_head);
    EXPECT_EQ(body_bytes, c.body_bytes);
    ASSERT_EQ(r.ok(), c.ok);
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind, Error::Kind::Cancelled);
    }
  }
}

TEST_F(HttpTest, PostsBodyAndHeaders) {
  Request req;
  req.method = "POST";
  req.url = base() + "/echo";
  req.body = "{\"a\":1}";
  req.headers = {{"X-Test", "yes"}, {"Content-Type", "application/json"}};
  auto r = client_.perform(req);
  ASSERT_TRUE(r.ok());
  // The response says nothing about what was sent, so the method, body and headers are checked on
  // the server's record of the request.
  auto seen = server_.last_request();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "POST");
  EXPECT_EQ(seen->body, "{\"a\":1}");
  EXPECT_EQ(seen->header("X-Test"), "yes");
}

TEST(HttpReason, CanonicalPhrases) {
  EXPECT_EQ(canonical_reason(503), "Service Unavailable");
  EXPECT_EQ(canonical_reason(404), "Not Found");
  // A code without a standard phrase gives an empty string, not an error or a made-up text.
  EXPECT_EQ(canonical_reason(299), "");
}

TEST(HttpHead, TheHeadTheBodyFollowsIsTheLastOneWithItsOwnFields) {
  struct Case {
    const char* name;
    std::vector<std::string_view> lines;
    bool ends;  // the last line ended a head that is not an interim one
    long status;
    std::string reason;
    Headers headers;
  } cases[] = {
      {"status, reason and folded names",
       {"HTTP/1.1 206 Partial Content\r\n", "Content-Range:  bytes 5-9/10 \r\n", "X-A:\r\n", "\r\n"},
       true,
       206,
       "Partial Content",
       {{"content-range", "bytes 5-9/10"}, {"x-a", ""}}},
      {"an interim head gives way to the next",
       {"HTTP/1.1 100 Continue\r\n", "X-Interim: 1\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "X-Final: 2\r\n",
        "\r\n"},
       true,
       200,
       "OK",
       {{"x-final", "2"}}},
      {"an interim head alone ends nothing",
       {"HTTP/1.1 103 Early Hints\r\n", "Link: </a>\r\n", "\r\n"},
       false,
       103,
       "Early Hints",
       {{"link", "</a>"}}},
      {"HTTP/2 has no reason", {"HTTP/2 404 \r\n", "\r\n"}, true, 404, "", {}},
      {"a line without a colon is no field",
       {"HTTP/1.1 200 OK\r\n", "garbage\r\n", "\r\n"},
       true,
       200,
       "OK",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    detail::ResponseHead head;
    bool ended = false;
    // Lines go in one at a time, as a header callback would get them, and only the answer to the
    // last one is kept. In the second case the blank line after 100 ends an interim head, the next
    // status line drops x-interim, and the final blank line returns true with x-final alone. Names
    // are stored in lower case and values lose the blanks on both sides.
    for (auto line : c.lines) ended = head.take(line);
    EXPECT_EQ(ended, c.ends);
    EXPECT_EQ(head.status, c.status);
    EXPECT_EQ(head.reason, c.reason);
    EXPECT_EQ(head.headers, c.headers);
  }
}

// A span asked for ("bytes=100-149") is only that span: the end must match too.
TEST(HttpHead, ARangeIsTheRestOnlyWhenItStartsWhereAsked) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t from;
    bool starts;
    // When set, the last byte wanted, inclusive as in Content-Range: from 100 to 149 is 50 bytes.
    // When left out, any end not before the start will do.
    std::optional<std::uint64_t> to = std::nullopt;
  } cases[] = {
      {"bytes 100-199/200", 100, true},      {" bytes 100-199/* ", 100, true},
      {"bytes 100-199/200", 99, false},      {"bytes 100-99/200", 100, false},
      {"bytes 100-199", 100, false},         {"bytes */200", 100, false},
      {"items 100-199/200", 100, false},     {std::nullopt, 100, false},
      {"bytes 100-149/200", 100, true, 149}, {"bytes 100-199/200", 100, false, 149},
      {"bytes 100-148/*", 100, false, 149},  {"bytes 0-149/200", 0, true, 149},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(none)"));
    EXPECT_EQ(detail::range_starts_at(c.value, c.from, c.to), c.starts);
  }
}

}  // namespace
}  // namespace dhv::http
