// The local API server: HTTP on 127.0.0.1 only, serving the built-in web
// interface, the JSON endpoints of the interface, the browser extension and
// a second copy of the program, and nothing else.
//
// Every request goes through one entry, `Server::Handle`: the route table
// (routes.cpp) picks the endpoint and its access level, the wrapper checks
// the Host header, the Origin, the credential of the level and the body
// rules, and everything the table does not take falls through to the static
// files. The HTTP transport only turns sockets into `Request`s and back, so
// the access rules can be exercised without sockets.
//
// Access levels:
//   0 open      anyone passing the host and origin rules
//   1 extension "X-VTL-Token" with the interface token, or an extension token
//               paired to the request's Origin (no Origin: the token alone)
//   2 interface "X-VTL-Token" with the interface token
//   3 internal  "X-VTL-Instance" with the instance secret, and no Origin
// Pages of other web origins are refused at every level; extension origins
// reach levels 0 and 1 only.
//
// Locking: `mu_` guards the maps and fields below it; it is held only for
// map work, never across a call into the manager, the platform or the
// network, and never while another lock is taken.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/embedded.hpp"
#include "internal/base/result.hpp"
#include "internal/base/sync.hpp"

namespace vtl::manager {
class Manager;
struct Event;
}  // namespace vtl::manager
namespace vtl::plat {
struct Notification;
}  // namespace vtl::plat

namespace vtl::api {

inline constexpr int kFirstPort = 28640;
inline constexpr int kLastPort = 28644;
inline constexpr std::size_t kMaxBody = 8 * 1024 * 1024;
// How deep a JSON body may nest (arrays and objects); deeper ones get 400.
inline constexpr int kMaxJSONDepth = 64;
// The ping request header that asks the running copy to prove it knows the
// instance secret; the answer's "proof" is instanceProof of it.
inline constexpr const char* kChallengeHeader = "X-VTL-Challenge";
inline constexpr std::size_t kMaxChallenge = 128;
inline constexpr const char* kAppName = "vtl";
inline constexpr const char* kProductName = "Vantrel";
inline constexpr const char* kVersion = VTL_VERSION;
// The content security policy of every static file.
inline constexpr const char* kStaticCSP =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
    "connect-src 'self'; media-src 'self' blob:; manifest-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

using LogFunc = std::function<void(const std::string&)>;

struct Options {
  std::shared_ptr<manager::Manager> Manager;
  int Port = 0;  // 1 or more: this port only; else the first free of 28640-28644
  // The web interface's files, rooted at their folder; absent: no static files.
  std::optional<std::span<const base::EmbeddedFile>> WebFS;
  std::string ExtDir;
  // The pairing secret written into ExtDir (extension::PairingSecret); an
  // extension that presents it at hello pairs without asking. Empty: none
  // does, every extension needs the user's consent.
  std::string PairSecret;
  bool NoWindows = false;
  // Opens an interface window at the address; replaces the built-in opening.
  std::function<base::Error(const std::string& url, int width, int height)> OpenWindow;
  std::function<void()> Quit;
  LogFunc Logf;  // one finished line per call; absent: log nothing
  // Shuts the computer down after seconds / cancels that; absent: the
  // platform's Shutdown and AbortShutdown.
  std::function<base::Error(int seconds)> Shutdown;
  std::function<base::Error()> Abort;
  std::function<void()> OldExtension;
  // Shows a notification on the desktop; absent: none are shown.
  std::function<void(const plat::Notification&)> Notify;
  // The watch after another copy's uninstaller was started: how often it
  // looks for the copy (0: every second) and the waits after which the
  // login entry is checked (empty: 3 s, 12 s, 45 s).
  std::chrono::milliseconds OtherPoll{0};
  std::vector<std::chrono::milliseconds> OtherWaits;
  // Time source of the window codes and stored lists; absent: the system clock.
  std::function<std::chrono::system_clock::time_point()> Clock;
  // Pause before a refused code exchange is answered; 0: 300 ms.
  std::chrono::milliseconds ExchangeDelay{0};
  // A dialog token unused for this long is gone; 0: 15 minutes.
  std::chrono::milliseconds DialogIdle{0};
  // How long a taken-over browser download is watched before it counts as
  // failed; 0: 12 s.
  std::chrono::milliseconds CaptureWatch{0};
  // How long a reader of a stream address waits for bytes not yet written
  // before it is told to come back; 0: 30 s.
  std::chrono::milliseconds StreamWait{0};
};

// Header names compare without regard to case.
struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, CaseLess>;

// One request as the endpoints see it.
struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // percent-decoded, without the query
  std::multimap<std::string, std::string> query;
  Headers headers;
  // The body. With readBody set, the body is read from the connection on
  // first use through it (it gets the cap and must fail once more than cap
  // bytes arrive); otherwise `body` holds it.
  std::string body;
  std::function<base::Result<std::string>(std::size_t cap)> readBody;
  // Ends when the client goes away (the transport watches its connection);
  // null: only the server's own context.
  base::Ctx ctx;

  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
  std::string param(const std::string& name) const;
};

// A body too large to hold, sent as the transport pulls it.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to n bytes into buf: how many (0: the end), or an error, which ends
  // the connection without the rest.
  virtual base::Result<std::size_t> read(char* buf, std::size_t n) = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Set: the body comes from here instead, streamLength bytes (-1: not
  // known in advance). Never pulled for a HEAD request.
  std::shared_ptr<BodySource> stream;
  std::int64_t streamLength = -1;

  std::string header(const std::string& name) const;
  void set(const std::string& name, const std::string& value);
};

// An error that carries its own HTTP status.
struct httpError : base::ErrorInfo {
  int code = 0;
  std::string errCode;  // sent as "code" when set, for the interface's own texts
};
base::Error newHTTPError(int code, std::string msg, std::string errCode = {});

enum Level : int { levelOpen = 0, levelExtension = 1, levelInterface = 2, levelInternal = 3 };

// A stored link list of a page (see putBatch).
struct batchInfo {
  std::vector<std::string> URLs;
  std::string Referrer;
  std::string Cookie;  // never sent to the interface
  std::string UA;      // never sent to the interface
  std::string Title;
  std::string PageURL;
  std::chrono::system_clock::time_point at;
};

// A browser extension waiting for the user to allow it (keyed by origin).
struct pairReq {
  std::string origin;
  std::string name;     // at most 80 bytes
  std::string browser;  // at most 80 bytes
  std::int64_t since = 0;  // Unix milliseconds
  std::string keyHash;  // digest of the key of the hello that asked; never sent
};

// An extension origin that recently reported an outdated version.
struct oldExt {
  std::chrono::system_clock::time_point first;  // first report of this run of reports
  std::chrono::system_clock::time_point last;
  bool selfUpdates = false;  // it reported a version, so it can reload itself
};

// What a window code opened by a browser extension may reach: one dialog,
// not the interface. Its code exchanges for a token of its own, limited to
// the routes of that dialog (see dialogAllows in server.cpp) and gone when
// the dialog has not used it for a while; the interface token is given only
// to the main window and the windows the program opens itself.
struct windowScope {
  std::string kind;                // "add", "batch" or "video"
  std::set<std::string> ids;       // downloads the dialog shows (add: its own; video: those it added)
  std::string batch;               // batch: the list's ID
  std::vector<std::string> urls;   // the addresses it may probe and (video) add
};
using scopePtr = std::shared_ptr<windowScope>;
// A download that completed or failed for good, as the interface's polls
// hand it on: one that ends between two polls still gets its reaction.
struct uiEvent {
  std::uint64_t seq = 0;
  std::string type;  // "completed", "failed"
  std::string id;
  std::string name;
  std::string error;
  bool queued = false;  // completed for a queue that was running then
};
inline constexpr std::size_t kMaxUIEvents = 200;

// One interface client that polls (keyed by its client ID).
struct clientInfo {
  std::chrono::system_clock::time_point seen;
  std::string view;  // what the client shows, e.g. "main"
  std::string id;    // the download its dialog shows, if any
};

struct handlers;
struct Http;

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Binds the port; does not serve yet.
  static base::Result<std::shared_ptr<Server>> New(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until Close; empty after an orderly close.
  base::Error Serve();
  // Refuses new connections and waits up to 2 s for running requests. Safe
  // to call more than once and from any thread but a request's own.
  void Close();

  // One request from start to end (the HTTP transport calls it as well).
  // A HEAD answer keeps its body here; the transport drops it on the wire.
  Response Handle(const Request& req);

  // A new one-time window code: for the interface, or (scope set) for one
  // dialog only.
  std::string NewCode(scopePtr scope = nullptr);
  // The address that opens the interface at route, with a fresh window code.
  std::string WindowURL(const std::string& route);
  // The same for a dialog opened by a browser extension: its code buys only
  // what the dialog needs.
  std::string DialogURL(const std::string& route, scopePtr scope);
  // The scope of a dialog token, or null (an unknown or expired one).
  scopePtr dialogScope(std::string_view token);
  void OpenWindow(const std::string& route, int width, int height);
  void ShowMain();
  // Offers an address for adding, through the add dialog.
  base::Error PromptAdd(const std::string& url);
  std::string language() const;

  int Port() const { return port_; }
  const std::string& Secret() const { return secret_; }
  std::string BaseURL() const;

  // Stores a link list for 30 minutes and returns its new ID.
  std::string putBatch(batchInfo b);

  // Whether the request carries a valid credential of any level (the
  // transport gives requests without one only part of its connections).
  bool hasCredential(const Request& req);

  // Access checks, exposed for the tests.
  bool hostOK(const Request& req) const;
  bool ownOrigin(std::string_view origin) const;

 private:
  friend struct handlers;
  friend struct Http;
  explicit Server(Options opts);

  void logf(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  std::chrono::system_clock::time_point now() const;
  // The reactions to the manager's events (appctl.cpp).
  void onEvent(const manager::Event& e);
  void startShutdown();
  plat::Notification completedNote(const manager::Event& e);
  // A main window / a window on download id polled in the last 5 s.
  bool uiAlive() const;
  bool dialogAlive(const std::string& id) const;
  bool queueRunningFor(const std::string& id) const;
  // Waits for a removed other copy to go and puts the login entry back.
  void afterOtherCopy(bool autostartWas);
  // Runs fn on a thread of its own after delay; ~Server waits for it.
  void later(std::chrono::milliseconds delay, std::function<void()> fn);
  base::Error openWindowBuiltIn(const std::string& url, int width, int height);

  Options opts_;
  std::shared_ptr<manager::Manager> m_;
  int port_ = 0;
  std::string secret_;
  std::string pairTag_;  // digest of opts_.PairSecret; empty without one
  std::shared_ptr<Http> http_;  // listener, server and router
  base::Ctx ctx_;               // ends at Close; parent of every request's context

  mutable std::mutex mu_;
  struct windowCode {
    std::chrono::system_clock::time_point at;
    scopePtr scope;  // null: the interface
  };
  std::unordered_map<std::string, windowCode> codes_;
  struct dialogToken {
    scopePtr scope;
    std::chrono::system_clock::time_point used;
  };
  std::unordered_map<std::string, dialogToken> dialogTokens_;
  std::unordered_map<std::string, batchInfo> batches_;
  std::function<void()> pickCancel_;
  std::unordered_map<std::string, clientInfo> clients_;
  // The latest uiEvents (at most kMaxUIEvents), numbered from 1 on.
  std::deque<uiEvent> uiEvents_;
  std::uint64_t uiEventSeq_ = 0;
  // Extension pairing (ext.cpp).
  std::unordered_map<std::string, pairReq> pairing_;
  std::unordered_map<std::string, std::chrono::system_clock::time_point> denied_;
  std::unordered_map<std::string, oldExt> extOld_;
  std::optional<std::chrono::system_clock::time_point> extOldTold_;
  std::optional<std::chrono::system_clock::time_point> pairShown_;  // main window last opened for pairing
  // When an automatic shutdown is due; none pending: nullopt.
  std::optional<std::chrono::system_clock::time_point> shutdownAt_;
  // A removal of another copy is under way / when it was last asked for.
  bool removingOther_ = false;
  std::chrono::system_clock::time_point removeAsked_{};
  bool closed_ = false;
  int inFlight_ = 0;
  std::condition_variable_any idle_;

  int background_ = 0;  // threads started by later() still running; under mu_
};

// ---- helpers shared by the endpoints (pure, tested on their own) ----

// 2n lower-case hexadecimal characters from n secure random bytes.
std::string randHex(std::size_t n);
// Equal without an early exit; false for an empty given text.
bool tokenEqual(std::string_view given, std::string_view expected);
// SHA-256 of text as lower-case hexadecimal.
std::string sha256Hex(std::string_view text);
bool isExtensionOrigin(std::string_view origin);
// The text after the first "://" with "/" trimmed from both ends; "" without "://".
std::string extensionID(std::string_view origin);
// A content type of a web page.
bool isHTML(std::string_view contentType);
// HMAC-SHA256 keyed by the instance secret over the port and a challenge,
// as lower-case hexadecimal: proves the secret without revealing it.
std::string instanceProof(std::string_view secret, int port, std::string_view challenge);
// The ports New tries, in order.
std::vector<int> portsToTry(int option);
// Escapes text as a query component ("a b/c" -> "a+b%2Fc").
std::string queryEscape(std::string_view text);
// "/" in front, dot segments and doubled slashes removed.
std::string cleanPath(std::string_view path);
// The content type of a static file by its extension.
std::string contentTypeFor(std::string_view name);

}  // namespace vtl::api
