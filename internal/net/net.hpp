// The shared HTTP transport, its light clients and the proxy decision.
//
// One `netState` per process (owned by the manager, always through a
// shared_ptr: clients keep it alive). Every HTTP request of downloads, probes
// and tool fetches goes through a client from `newClient`:
//
//   auto net = std::make_shared<netState>(opts);
//   auto client = net->newClient();
//   auto r = client->get(ctx, {.URL = url, .Headers = {{"Accept", "*/*"}}});
//   if (!r) return r.error();            // already a srcError (classifyNetErr)
//   char buf[65536];
//   for (;;) { auto n = r->Body->read(buf, sizeof buf); if (!n || *n == 0) break; ... }
//   r->Body->close();                    // the connection goes back to the pool
//
// Transport: libcurl over HTTP/1.1, or HTTP/2 where a TLS server offers it
// (one stream per connection), TLS 1.2 or later, a CURLSH share
// object for DNS and TLS sessions (a lock per data kind), and a pool of idle
// connections kept by this module (libcurl's shared connection cache is not
// safe across threads, so each idle connection lives in a parked multi handle
// that one thread at a time takes out). Time-outs: connect (TCP and TLS)
// 20 s, response headers 60 s after the request was sent, idle connections
// 60 s; keep-alive every 30 s; 128 KiB read buffer, 16 KiB write buffer.
//
// Clients: each has its own cookie store (never shared, never saved) and
// follows redirects itself (at most 12 requests per chain) so the final
// address is known and credentials are not sent to other hosts.
//
// Bodies are pull streams: `read` drives the transfer until the caller's
// buffer has bytes (the transfer is paused while nobody reads; one chunk at
// most is held back). Cancelling the request's context aborts a blocked
// `get` or `read` at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/result.hpp"

namespace vtl::net {

using headerList = std::vector<std::pair<std::string, std::string>>;

// First value of a header (names compared without case); "" when absent.
std::string headerGet(const headerList& h, std::string_view name);
// Every value of a header, in order.
std::vector<std::string> headerValues(const headerList& h, std::string_view name);

// A pull stream of bytes. read returns the count (0 = end of body) or an
// error; close releases what the stream holds and may be called more than
// once. Not for concurrent use.
class bodyStream {
 public:
  virtual ~bodyStream() = default;
  virtual base::Result<size_t> read(char* buf, size_t len) = 0;
  virtual base::Error close() = 0;
  // The reader would rather be woken once about `bytes` are waiting than for
  // every few that arrive (0: as soon as any are). Never more than the body
  // still has to bring. False when the stream cannot do that; then the
  // reader paces itself.
  virtual bool wakeAt(size_t bytes) {
    (void)bytes;
    return false;
  }
  // As read, but once `within` passes without a byte it returns 0 with
  // waited set (the body goes on; 0 without waited is its end). Streams that
  // cannot bound the wait just read.
  virtual base::Result<size_t> readWithin(char* buf, size_t len, std::chrono::milliseconds within, bool& waited) {
    (void)within;
    waited = false;
    return read(buf, len);
  }
};

// Proxy settings as the manager's configuration holds them.
struct proxySettings {
  std::string Mode = "system";  // "none", "manual"; anything else is "system"
  std::string URL;              // manual: [scheme://]host:port
  std::string User;
  std::string Pass;
  std::string Bypass;  // host patterns, split by splitList
};

// The platform's system proxy (mirrors plat's ProxyInfo).
struct sysProxyInfo {
  bool Enabled = false;
  std::string HTTP;   // host:port
  std::string HTTPS;  // host:port
  std::string SOCKS;  // host:port
  std::vector<std::string> Bypass;
};

struct netOptions {
  // Trusted roots replacing the system's: a PEM file path, or PEM text
  // (starting with "-----BEGIN"). Empty: the system's, as the environment
  // chooses them the way curl does (CURL_CA_BUNDLE, SSL_CERT_FILE,
  // SSL_CERT_DIR; catrust.hpp).
  std::string RootCAs;
  // The private CA file trusted besides those roots (the settings); read
  // when a transport is made, so a change needs resetTransport. Unset or "":
  // none. Must not take the manager's lock.
  std::function<std::string()> CAFile;
  // Proxies apply to loopback hosts too, and the environment is never read.
  bool ProxyLoopback = false;
  // The current proxy settings (the manager's published snapshot). Must not
  // take the manager's lock. Unset: mode "system".
  std::function<proxySettings()> Settings;
  // Reads the platform's proxy settings; unset: none.
  std::function<sysProxyInfo()> ReadSystemProxy;
  // Environment lookup for proxies and trusted roots (tests inject one);
  // unset: the process environment.
  std::function<std::optional<std::string>(const char*)> Getenv;
  // Called each time a transport reads its trusted roots (at its first TLS
  // handshake; tests count them); unset: nothing.
  std::function<void()> RootsRead;
  // The clock of the idle pool's ages (tests inject one); unset: steady_clock.
  std::function<std::chrono::steady_clock::time_point()> Now;

  std::chrono::milliseconds ConnectTimeout{20000};
  std::chrono::milliseconds HeaderTimeout{60000};
  std::chrono::milliseconds IdleConnTimeout{60000};
  std::chrono::milliseconds KeepAlive{30000};
  std::chrono::milliseconds SysProxyEvery{15000};
  int MaxIdle = 256;
  int MaxIdlePerHost = 64;
  int MaxRequests = 12;  // requests per redirect chain
};

// The proxy for one request: URL empty means direct. The URL's scheme picks
// the protocol (http, https, socks5h...); credentials are kept apart.
struct proxyChoice {
  std::string URL;
  std::string User;
  std::string Pass;
  bool direct() const { return URL.empty(); }
};

// Pieces of an absolute http(s) address.
struct urlParts {
  std::string Scheme;  // lower case
  std::string User;    // percent-decoded
  std::string Pass;    // percent-decoded
  bool HasUser = false;
  std::string Host;  // lower case, without brackets
  int Port = 0;      // explicit or the scheme's default
  std::string Path;  // percent-encoded as given, "/" when empty
};
base::Result<urlParts> parseURL(std::string_view url);
// url without "user:pass@".
std::string stripUserInfo(std::string_view url);
// url without the password of its user info ("https://user@host/..."); the
// rest stays exactly as written. url itself when it holds no password.
std::string withoutPassword(std::string_view url);
// ref resolved against base (an absolute address); error when unusable.
base::Result<std::string> resolveURL(std::string_view base, std::string_view ref);

// A proxy address as the settings or the environment give it, with
// "http://" put in front when it names no scheme; an error ("invalid proxy
// address") without a host or with a scheme no proxy speaks.
base::Result<std::string> normalizeProxyAddress(std::string_view raw);

// Split at newlines, blanks, tabs, "," and ";"; empty words dropped.
std::vector<std::string> splitList(std::string_view s);
// "localhost", "*.localhost", 127.0.0.0/8 and ::1 (one trailing dot ignored).
bool isLoopbackHost(std::string_view host);

// An HTTP date in one of the three forms (IMF-fixdate, RFC 850, asctime).
std::optional<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view s);

struct httpRequest {
  std::string URL;
  // Sent in order; names must be tokens and values free of CR, LF and NUL
  // (others are dropped). Host, Content-Length, Transfer-Encoding and
  // Connection are never taken from here.
  headerList Headers;
  // A login for the server. Offered only once the server asks for it (401),
  // in the scheme it names (Digest or Basic), and only to the scheme, host
  // and port the chain started at; never in the headers above.
  std::string User{};
  std::string Pass{};
  // Where the chain started, when URL is an address an earlier walk of it
  // ended at; the login and the sensitive headers are judged by it. "": URL.
  std::string Origin{};
};

struct httpResponse {
  int Status = 0;
  std::string FinalURL;             // after redirects, without user:pass@
  std::int64_t ContentLength = -1;  // -1 when unknown (chunked, no header)
  headerList Headers;               // of the final answer, as received
  std::unique_ptr<bodyStream> Body;
  std::string header(std::string_view name) const { return headerGet(Headers, name); }
};

class netState;
class httpTransport;
class cookieJar;

class httpClient {
 public:
  ~httpClient();
  // Sends a GET bound to ctx, following redirects. On success the caller owns
  // the body. Errors of get and of the body's read are classified already
  // (classifyNetErr: "canceled" for a cancelled ctx, "timeout" for a passed
  // deadline); the network error stays reachable as the cause.
  base::Result<httpResponse> get(const base::Ctx& ctx, const httpRequest& req);
  // Cookies this client would send to url ("a=b; c=d"), for tests and probes.
  std::string cookieHeader(std::string_view url) const;

 private:
  friend class netState;
  explicit httpClient(std::shared_ptr<netState> net);
  // Whether an origin ("scheme://host:port") answered a login with Basic
  // alone: its later requests send Basic at once instead of asking first.
  bool basicKnown(const std::string& origin) const;
  void setBasicKnown(const std::string& origin, bool known);

  std::shared_ptr<netState> net_;
  std::unique_ptr<cookieJar> jar_;
  mutable std::mutex authMu_;  // guards basicOrigins_ (requests of many threads)
  std::vector<std::string> basicOrigins_;
};

class netState : public std::enable_shared_from_this<netState> {
 public:
  explicit netState(netOptions opts = {});
  ~netState();
  netState(const netState&) = delete;
  netState& operator=(const netState&) = delete;

  // The shared transport, created on first use.
  std::shared_ptr<httpTransport> transport();
  // Drops the transport (new requests get a new one, so a new proxy applies to
  // new connections), forgets the cached system proxy and closes the idle
  // connections of the old one; transfers running on it finish normally.
  void resetTransport();
  // A new client over this state (the state must be owned by a shared_ptr).
  std::shared_ptr<httpClient> newClient();
  // The proxy for a request to url; error "invalid proxy address" when the
  // manual address is unusable.
  base::Result<proxyChoice> proxyFor(std::string_view url);
  // The system proxy, re-read at most every SysProxyEvery.
  sysProxyInfo systemProxy();

  const netOptions& options() const { return opts_; }
  // Idle connections parked in the current transport (tests).
  int idleConnections();
  // Closes the connections idle for longer than IdleConnTimeout. Parked ones
  // are otherwise only swept when the pool is used, so a quiet program would
  // keep them open for good; the manager calls this periodically.
  void closeExpiredIdle();

 private:
  proxyChoice fromEnvironment(const urlParts& u) const;
  netOptions opts_;
  std::mutex mu_;
  std::shared_ptr<httpTransport> transport_;
  std::uint64_t transportGen_ = 0;  // bumped by resetTransport
  sysProxyInfo sysProxy_;
  std::chrono::steady_clock::time_point sysAt_{};
};

}  // namespace vtl::net
