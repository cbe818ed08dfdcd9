// In-process HTTP/1.1 test server on 127.0.0.1 (ephemeral port) with fault
// injection per resource.
//
//   HttpTestServer srv;
//   auto& r = srv.add("/file.bin", Resource::pattern(10 << 20));
//   r.etag("\"v1\"").dropAfter(64 << 10, 1);       // first response drops
//   download(srv.url("/file.bin"));
//   EXPECT_TRUE(fileMatches(path, Resource::pattern(10 << 20)));
//   EXPECT_LE(srv.stats("/file.bin").maxActive, 8);
//
// Behaviour of a plain resource: GET and HEAD; "Accept-Ranges: bytes"; one
// range per request ("bytes=a-b", "bytes=a-", "bytes=-n") answered 206 with
// Content-Range; an unsatisfiable range gets 416 with "bytes */size"; several
// ranges or a malformed Range header are ignored (200, whole body).
// Keep-alive is the HTTP/1.1 default. Unknown paths get 404.
//
// Every setter of Resource is thread-safe and may be called while downloads
// run; a response already being sent keeps the content it started with, the
// next request sees the new one. Setters return *this for chaining.
// References returned by add() stay valid for the server's lifetime (adding the
// same path again replaces the resource, the old object is kept alive).
//
// Matching is on the path only: the query string is ignored (redirect hops use
// it). stop() (also run by the destructor) closes every socket, wakes every
// stall and joins every thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"

namespace vtl::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive lookup in a header list; "" when absent.
std::string headerValue(const Headers& h, std::string_view name);

// Immutable body of a resource: literal bytes, or a deterministic generated
// pattern of any size (nothing is held in memory for a pattern).
class Content {
 public:
  Content() = default;
  static Content bytes(std::string data);
  static Content pattern(int64_t size, uint64_t seed = 0);

  int64_t size() const { return size_; }
  // Bytes [off, off+len) clipped to the size.
  std::string read(int64_t off, int64_t len) const;
  // Writes the same bytes into dst (len bytes; caller keeps it in range).
  void fill(int64_t off, char* dst, int64_t len) const;
  std::string all() const { return read(0, size_); }

 private:
  std::shared_ptr<const std::string> data_;  // null for a pattern
  int64_t size_ = 0;
  uint64_t seed_ = 0;
};

// True when the file at path holds exactly the bytes of c (streamed compare).
bool fileMatches(const std::string& path, const Content& c);

enum class Encoding { None, Gzip, Deflate };  // Deflate = raw DEFLATE, no zlib wrapper

// What reached the server, as sent.
struct Request {
  std::string method;
  std::string target;  // request target as sent (origin form: path?query)
  std::string path;    // target without the query
  std::string query;   // text after '?', "" when none
  std::string version; // "HTTP/1.1"
  Headers headers;     // in arrival order, names as sent
  std::string body;
  int64_t connId = 0;  // sequential id of the TCP connection (keep-alive checks)
  std::string header(std::string_view name) const { return headerValue(headers, name); }
  bool hasHeader(std::string_view name) const;
};

// Answer of a custom handler.
struct Reply {
  int status = 200;
  Headers headers;          // sent as given; Content-Length is added unless present
  std::string body;
  bool close = false;       // close the connection after the answer
  bool noLength = false;    // send no Content-Length and close after the body
  // When set, these bytes are written to the socket verbatim instead of a
  // formatted answer (status line included), then the connection is closed.
  std::optional<std::string> raw;
  bool keepAfterRaw = false;  // with raw: keep the connection for the next request
};
using Handler = std::function<Reply(const Request&)>;

inline constexpr std::chrono::milliseconds kForever{-1};

// One served path with its contents, headers and injected faults.
class Resource {
 public:
  // Shorthands for Content::bytes / Content::pattern.
  static Content bytes(std::string data) { return Content::bytes(std::move(data)); }
  static Content pattern(int64_t size, uint64_t seed = 0) { return Content::pattern(size, seed); }

  // --- content and headers ---
  Resource& setContent(Content c);
  // Swaps content and ETag in one step (the file "changes on the server").
  Resource& change(Content c, std::string etag);
  Resource& etag(std::string v);           // sent verbatim, e.g. "\"abc\"" or "W/\"x\""; "" = none
  Resource& lastModified(std::string v);   // "" = none
  Resource& contentType(std::string v);    // default "application/octet-stream"; "" = none
  Resource& disposition(std::string v);    // Content-Disposition; "" = none
  // Extra answer header on every answer of this resource (Digest, Repr-Digest,
  // Content-MD5, ...). An empty value removes it.
  Resource& header(std::string name, std::string value);
  Resource& acceptRanges(bool on);         // "Accept-Ranges: bytes" (default on)

  // --- range misbehaviour ---
  Resource& ignoreRanges(bool on);         // always 200 with the whole body
  // 206 answers carry a Content-Range whose first byte is off by one
  // (first+1), or, when raw is not empty, exactly that header value.
  Resource& wrongContentRange(bool on, std::string raw = "");
  Resource& unknownTotal(bool on);         // Content-Range "bytes a-b/*"
  Resource& refuseOpenEnded(bool on);      // 416 to every "bytes=a-"
  // Compresses every body (ranges too: the selected bytes are compressed) and
  // sends Content-Encoding; Content-Length is the compressed length.
  Resource& encoding(Encoding e);

  // --- framing ---
  Resource& chunked(bool on);              // Transfer-Encoding: chunked, no Content-Length
  Resource& noLength(bool on);             // no Content-Length, body ends by closing

  // --- statuses ---
  // The next n requests are answered with status (body "error"); Retry-After
  // is sent when not empty.
  Resource& failNext(int n, int status = 503, std::string retryAfter = "");
  // Request i from now gets seq[i]; 0 in the list means "serve normally".
  Resource& statusSequence(std::vector<int> seq, std::string retryAfter = "");
  // Every request gets status (0 turns it off).
  Resource& fixedStatus(int status, std::string retryAfter = "");
  // Requests beyond n served at once for this path get status (503, 429, a
  // "soft" 403...). n <= 0 turns it off.
  Resource& limitConcurrency(int n, int status = 503, std::string retryAfter = "");
  // 401 with WWW-Authenticate: Basic realm="test" unless the request carries
  // these credentials. An empty user turns it off.
  Resource& requireBasicAuth(std::string user, std::string pass);
  // A request for the path (without the hop marker) is sent through `hops`
  // redirects with the given status ("?vtlhop=1", "?vtlhop=2", ...) before
  // the content is served. hops 0 turns it off.
  Resource& redirects(int hops, int status = 302);

  // --- body faults (per response; counts start now) ---
  // Close the connection after k body bytes, for the next `times` answers
  // (-1 = every answer). k counts bytes after encoding.
  Resource& dropAfter(int64_t k, int times = -1);
  // Each answer drops, with probability p, after a pseudo-random number of
  // bytes in [0, body length). Same seed, same sequence. p 0 turns it off.
  Resource& dropRandomly(double p, uint64_t seed);
  // Stop sending after k body bytes (k < 0: before the status line; k 0:
  // right after the headers) for `d` (kForever: until release() or stop()),
  // for the next `times` answers (-1 = every answer).
  Resource& stallAfter(int64_t k, std::chrono::milliseconds d = kForever, int times = -1);
  // The next `times` answers pause after k body bytes until at least n
  // answers of this path are being sent at once (release() or 30 s end the
  // wait too): makes a premise of "several connections were open" certain
  // however fast one connection could have fetched everything alone.
  Resource& holdUntilConcurrent(int n, int64_t k = 256 << 10, int times = 1);
  // Ends every current stall and turns stalling off.
  Resource& release();
  // Body rate per connection in bytes per second (0 = unlimited).
  Resource& bytesPerSecond(int64_t rate);
  // Drops every fault setting (statuses, drops, stalls, rate, range tricks,
  // encoding, framing, auth, redirects); content and headers stay.
  Resource& clearFaults();

  Content content() const;

  // Internal: the server's per-path state lives here too.
  struct Impl;
  explicit Resource(std::string path);
  ~Resource();
  Resource(const Resource&) = delete;
  Resource& operator=(const Resource&) = delete;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct ResourceStats {
  int64_t requests = 0;       // every request to the path (hops and refusals too)
  // Body bytes written to sockets. Counted just before each write, so once a
  // client holds bytes they are counted (it may briefly run ahead of the client).
  int64_t bodyBytes = 0;
  // Requests being answered now. An answer stops counting just before its last
  // write, so a client that has a whole answer never still sees it here.
  int active = 0;
  int maxActive = 0;          // most requests answered at once
  std::map<int, int64_t> statuses;   // status -> answers sent
  std::vector<std::string> ranges;   // Range header of each request ("" none)
  std::optional<Request> last;       // the latest request
};

struct ServerStats {
  int64_t requests = 0;
  int64_t bodyBytes = 0;
  int64_t connections = 0;    // TCP connections accepted
  int openConnections = 0;
  int maxOpenConnections = 0;
};

class HttpTestServer {
 public:
  // Binds 127.0.0.1 on an ephemeral port and starts serving. On failure
  // startError() is set, port() is 0 and a test failure is recorded.
  HttpTestServer();
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  const vtl::base::Error& startError() const { return startErr_; }
  int port() const { return port_; }
  std::string base() const;                     // "http://127.0.0.1:PORT"
  std::string url(std::string_view path) const; // base() + path

  Resource& add(const std::string& path, Content c);
  // The resource at path; a test failure (and a dummy) when there is none.
  Resource& at(const std::string& path);
  // Custom handler for odd cases; takes precedence over a resource at path.
  void handle(const std::string& path, Handler h);
  // A redirect from one path to a location (absolute URL or path).
  void redirect(const std::string& from, const std::string& location, int status = 302);

  ResourceStats stats(const std::string& path) const;  // zeros for unknown paths
  ServerStats stats() const;
  std::optional<Request> lastRequest() const;
  std::vector<Request> requests() const;  // every request, in order (first 100000)
  void resetStats();

  // Closes every open client connection (idle or not) without stopping.
  void dropConnections();
  // Closes every socket, wakes every stall and joins every thread. Idempotent.
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  vtl::base::Error startErr_;
  int port_ = 0;
};

// Deterministic pattern byte at offset off (what Content::pattern serves).
char patternByte(int64_t off, uint64_t seed = 0);

}  // namespace vtl::test
