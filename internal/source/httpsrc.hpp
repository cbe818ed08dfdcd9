// Sources: where the bytes of one remote file come from. A source opens one
// byte range and hands back the body as a pull stream together with what the
// answer said about the file (`openMeta`). The segmented runner opens one
// source many times in parallel; `open` is safe to call from many threads.
//
// `httpSource` speaks HTTP (1.1, or 2 over TLS) through a client of the
// shared transport (net.hpp): it builds the request headers, judges the
// answer's status, checks ranges, undoes gzip/deflate when a server
// compresses anyway and picks up checksums announced in headers. Every
// failure is a srcError.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/model/srcerror.hpp"
#include "internal/model/types.hpp"
#include "internal/net/net.hpp"

namespace vtl::source {

struct openMeta {
  int Status = 0;
  std::int64_t Total = -1;   // size of the whole file, -1 unknown
  bool RangeOK = false;      // a partial answer starting exactly at `from`
  bool AcceptRange = false;  // the server advertises byte ranges
  std::string ETag;          // strong tag only
  std::string LastMod;
  std::string ContentType;
  std::string Disposition;
  std::string FinalURL;
  bool Encoded = false;  // the body is being decoded: sizes and ranges mean nothing
  std::optional<model::Checksum> Digest;
};

// What `open` gives: on success Body is set (the caller closes it); on
// failure Err is a srcError and Body is null. Meta is filled whenever an
// answer arrived, also beside an error.
struct openResult {
  std::unique_ptr<net::bodyStream> Body;
  openMeta Meta;
  base::Error Err;
};

class source {
 public:
  virtual ~source() = default;
  // Opens [from, to) (to <= 0: up to the end). Cancelling ctx aborts the
  // request and every later read of its body.
  virtual openResult open(const base::Ctx& ctx, std::int64_t from, std::int64_t to) = 0;
};

class httpSource final : public source {
 public:
  struct config {
    std::shared_ptr<net::httpClient> Client;
    std::string URL;
    std::string Referer;
    std::string UA;
    model::HeaderMap Headers;  // extra request headers (cookie included)
    std::string User;  // a login, offered when the server asks (Basic or Digest)
    std::string Pass;
  };

  explicit httpSource(config c);
  openResult open(const base::Ctx& ctx, std::int64_t from, std::int64_t to) override;
  // The server refused a range from byte 0; whole-file requests go
  // without Range from now on.
  bool noRange() const { return noRange_.load(); }
  const std::string& url() const { return cfg_.URL; }
  // Where the last redirect walk from the address ended ("" none yet, or
  // the address does not redirect). Later opens go there directly, and walk
  // again from the address once it refuses them.
  std::string walkedTo() const;
  // What it was made from (a stream's runner makes one per address from it).
  const config& cfg() const { return cfg_; }

  // The request headers of one attempt, in the order sent (exposed for tests).
  // Error: "url", fatal, when the address cannot be used.
  base::Result<net::headerList> requestHeaders(std::int64_t from, std::int64_t to, bool withRange) const;

 private:
  struct walkTurn;
  // "" for the address itself (walking from it: this open's turn, taken
  // after any other open's walk ended), else where a walk ended.
  std::string pickTarget(const base::Ctx& ctx, walkTurn& turn);
  void forgetWalk(const std::string& end);
  openResult handle(net::httpResponse resp, std::int64_t from, std::int64_t to);
  config cfg_;
  std::atomic<bool> noRange_{false};
  // The redirect walk, made by one open at a time; the others wait for where
  // it ends instead of walking too. walkMu_ guards the three below.
  mutable std::mutex walkMu_;
  std::condition_variable_any walkCv_;
  bool walking_ = false;
  bool walked_ = false;  // a walk was answered; walkedTo_ is its end ("" no redirect)
  std::string walkedTo_;
};

// The default User-Agent when none is set.
inline constexpr std::string_view kDefaultUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36";

// Header names never taken from a request (lower case).
bool isForbiddenRequestHeader(std::string_view name);
// "content-type" -> "Content-Type" (names with non-token characters unchanged).
std::string canonicalHeaderName(std::string_view name);

struct contentRange {
  std::int64_t First = 0;
  std::int64_t Last = 0;
  std::int64_t Total = -1;  // -1 for "*"
  bool OK = false;
};
contentRange parseContentRange(std::string_view value);

// The wait a Retry-After value asks for, 0 .. 300 s; now is injectable.
std::chrono::milliseconds parseRetryAfter(
    std::string_view value,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// A whole-file checksum announced by Repr-Digest, Digest, X-Goog-Hash or (for
// status 200) Content-MD5.
std::optional<model::Checksum> digestFromHeaders(const net::headerList& headers, int status);

// Standard base64 with padding; nullopt when malformed.
std::optional<std::string> decodeBase64(std::string_view s);
std::string encodeBase64(std::string_view s);

}  // namespace vtl::source
