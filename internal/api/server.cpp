// The server record, its life, the wrapper every routed endpoint passes
// through, window codes and the frame's own endpoints.
#include "internal/api/server.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdarg>
#include <cstdio>
#include <system_error>
#include <thread>

#include "internal/api/http.hpp"
#include "internal/api/routes.hpp"
#include "internal/manager/manager.hpp"
#include "internal/model/config.hpp"
#include "internal/model/srcerror.hpp"
#include "internal/plat/desktop.hpp"
#include "internal/plat/plat.hpp"

namespace vtl::api {

using base::Error;
using base::Result;
using namespace std::chrono_literals;

namespace {
// Cap on live dialog tokens, enforced in hExchange: with 64 stored, the next exchange for a dialog
// evicts one before it adds its own, so the map cannot grow past this.
constexpr std::size_t kMaxDialogTokens = 64;
}  // namespace

// ---------------------------------------------------------------- small helpers

bool CaseLess::operator()(const std::string& a, const std::string& b) const {
  // Only the common prefix is compared by letter; if it ties, the shorter name sorts first. "HOST"
  // and "host" are therefore equal keys, and "Host" sorts before "Host2".
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // The casts matter: tolower is undefined for a negative char, which a header name byte above
    // 127 would be where char is signed.
    int x = std::tolower(static_cast<unsigned char>(a[i])), y = std::tolower(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// An absent header and an empty one both give "", so callers that must tell them apart use
// hasHeader. When a name occurs more than once, one of its values is returned; Handle refuses that
// beforehand for the headers that decide access.
std::string Request::header(const std::string& name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::string();
  // Blanks around a field value are not part of it, at either end.
  std::string_view v = it->second;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return std::string(v);
}
bool Request::hasHeader(const std::string& name) const { return headers.find(name) != headers.end(); }
std::string Request::param(const std::string& name) const {
  auto it = query.find(name);
  return it == query.end() ? std::string() : it->second;
}

std::string Response::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}
// The container is a multimap, so a plain insert would add a second field. Erasing first leaves
// exactly one value, and a later call for the same name wins.
void Response::set(const std::string& name, const std::string& value) {
  headers.erase(name);
  headers.emplace(name, value);
}

// Wraps status, text and optional code into an error that can pass through ordinary Error returns;
// writeReply recovers it by type and answers with this status instead of the general 400.
Error newHTTPError(int code, std::string msg, std::string errCode) {
  auto info = std::make_shared<httpError>();
  info->msg = std::move(msg);
  info->code = code;
  info->errCode = std::move(errCode);
  return Error::fromInfo(std::move(info));
}

std::string randHex(std::size_t n) { return model::randomToken(n); }

bool tokenEqual(std::string_view given, std::string_view expected) {
  // The empty check makes a missing header fail even against an empty expected value.
  // CRYPTO_memcmp needs equal lengths, so a mismatch ends here; with equal lengths the time taken
  // does not depend on where the first difference lies.
  if (given.empty() || given.size() != expected.size()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

std::string sha256Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    // High four bits first, then the low four: the byte 0xAF becomes "af". A SHA-256 digest of 32
    // bytes thus gives 64 characters.
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string instanceProof(std::string_view secret, int port, std::string_view challenge) {
  // The asking side must build this text byte for byte, for example "vtl instance 28640 abc" for
  // the challenge "abc". Having the port in it means that a proof made for one port does not match
  // on another.
  std::string msg = "vtl instance " + std::to_string(port) + " " + std::string(challenge);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failed HMAC yields "", which a caller can tell from a real proof, as that has 64 characters.
  if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len))
    return "";
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[mac[i] >> 4];
    out += hex[mac[i] & 15];
  }
  return out;
}

// Looks at the scheme prefix only, so this says what kind of origin it is, not which extension.
// Whether the extension is paired is decided later, from its token.
bool isExtensionOrigin(std::string_view o) {
  for (std::string_view p : {"chrome-extension://", "moz-extension://", "safari-web-extension://", "extension://"})
    if (o.substr(0, p.size()) == p) return true;
  return false;
}

std::vector<int> portsToTry(int option) {
  // A fixed port gets no fallback: 9000 gives just {9000}. Zero or a negative option gives the
  // range 28640 to 28644, so the list is never empty and holds no port below 1.
  if (option >= 1) return {option};
  std::vector<int> out;
  for (int p = kFirstPort; p <= kLastPort; ++p) out.push_back(p);
  return out;
}

std::string queryEscape(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Works on bytes, not characters, so a two-byte UTF-8 letter such as é becomes %C3%A9. The
  // unsigned type keeps the table index c >> 4 within 0 to 15.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Runs before an endpoint fills the response. As set replaces, an endpoint that needs another
// value for one of these headers can still write its own.
void setCommonHeaders(Response& res) {
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.set("X-Frame-Options", "DENY");
  res.set("Cross-Origin-Resource-Policy", "same-origin");
  res.set("Cross-Origin-Opener-Policy", "same-origin");
}

std::string encodeJSON(const Json& value) {
  std::string raw = base::dumpJson(value);
  // Outside strings JSON never holds these characters, so escaping the whole
  // text escapes exactly the ones inside strings.
  std::string out;
  // Reserves for the unescaped length; each escaped character takes six bytes instead of one, so
  // the string may still grow. A JSON parser turns the escapes back into the same characters, and
  // the reader sees no difference.
  out.reserve(raw.size());
  for (char c : raw) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out;
}

void writeJSON(Response& res, int status, const Json& value) {
  res.set("Content-Type", "application/json; charset=utf-8");
  // Answers can carry tokens and window addresses with one-time codes, so no cache may keep them.
  res.set("Cache-Control", "no-store");
  res.status = status;
  res.body = encodeJSON(value) + "\n";
}

void writeErr(Response& res, int status, const std::string& msg) { writeJSON(res, status, Json{{"error", msg}}); }

void writeText(Response& res, int status, const std::string& text) {
  res.set("Content-Type", "text/plain; charset=utf-8");
  res.status = status;
  res.body = text + "\n";
}

// Parses the request body into target. An empty body counts as success and leaves target as the
// caller set it, so callers must give it a sensible value first.
base::Error decode(Call& c, Json& target) {
  // The result of the first read, good or failed, is kept in the call. A body coming from the
  // connection can be read only once, so a second decode must use the stored text.
  if (!c.body) {
    if (c.req.readBody) c.body = c.req.readBody(kMaxBody);
    else if (c.req.body.size() > kMaxBody) c.body = Result<std::string>(Error::make("the request body is larger than 8 MiB"));
    else c.body = c.req.body;
  }
  if (!*c.body) return newHTTPError(400, "invalid request: " + c.body->error().message());
  const std::string& text = **c.body;
  if (text.empty()) return {};
  // Deeper values would make the library and every walk over them recurse
  // without bound.
  if (base::jsonNestingExceeds(text, kMaxJSONDepth))
    return newHTTPError(400, "invalid request: the JSON nests deeper than " + std::to_string(kMaxJSONDepth) + " levels");
  try {
    // The assignment happens only after a complete parse, so malformed text leaves target
    // unchanged.
    target = Json::parse(text);
  } catch (const Json::parse_error& e) {
    // Must come before the std::exception handler, which would otherwise take parse errors too and
    // lose the byte position.
    return newHTTPError(400, "invalid request: the body is not valid JSON (at byte " + std::to_string(e.byte) + ")");
  } catch (const std::exception&) {
    return newHTTPError(400, "invalid request: the body is not valid JSON");
  }
  return {};
}

base::Error refuseNulPath(std::string_view path) {
  // A string_view carries a NUL like any other byte, but system calls taking C strings stop at it:
  // "a\0b" would pass the checks as a whole and then be opened as "a".
  if (path.find('\0') == std::string_view::npos) return {};
  return newHTTPError(400, "invalid path: it holds a NUL byte");
}

base::Error bodyObject(Call& c, Json& out) {
  // Makes an empty body read as {}, since decode leaves the value alone then. The literal body
  // null does replace it and is refused by the object check below.
  out = Json::object();
  if (auto err = decode(c, out)) return err;
  // Every request body is an object; anything else is refused, not read as
  // an empty request that changes something all the same.
  if (!out.is_object()) return newHTTPError(400, "invalid request: the body must be a JSON object");
  return {};
}

// ---------------------------------------------------------------- construction

Server::Server(Options opts) : opts_(std::move(opts)) {}

// Fills every default before the port is bound, so the other methods can call these options
// without testing them. On any failure the half-built server is released and its destructor runs
// Close, which is why that copes with http_ being null.
Result<std::shared_ptr<Server>> Server::New(Options opts) {
  if (!opts.Manager) return Error::make("the local server needs a manager");
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<Server> s(new Server(std::move(opts)));
  s->m_ = s->opts_.Manager;
  s->secret_ = randHex(24);
  // Stored with the pairings it made, so a new secret ends them.
  if (!s->opts_.PairSecret.empty()) s->pairTag_ = sha256Hex("vtl pairing secret " + s->opts_.PairSecret).substr(0, 32);
  s->ctx_ = base::Context::withCancel(base::Context::background());
  if (!s->opts_.Logf) s->opts_.Logf = [](const std::string&) {};
  if (!s->opts_.Shutdown) s->opts_.Shutdown = plat::Shutdown;
  if (!s->opts_.Abort) s->opts_.Abort = plat::AbortShutdown;
  if (!s->opts_.Notify) s->opts_.Notify = [](const plat::Notification&) {};
  // Negative durations count as unset as well as zero.
  if (s->opts_.OtherPoll.count() <= 0) s->opts_.OtherPoll = 1s;
  if (s->opts_.OtherWaits.empty()) s->opts_.OtherWaits = {3s, 12s, 45s};
  if (!s->opts_.Clock) s->opts_.Clock = [] { return std::chrono::system_clock::now(); };
  if (s->opts_.ExchangeDelay.count() <= 0) s->opts_.ExchangeDelay = 300ms;
  if (s->opts_.DialogIdle.count() <= 0) s->opts_.DialogIdle = 15min;

  auto http = Http::make(s);
  Error last;
  for (int port : portsToTry(s->opts_.Port)) {
    // On success last becomes empty and the loop ends; otherwise it holds the error of the latest
    // port tried, which is the one reported when none was free.
    last = http->bind(port);
    if (!last) {
      s->port_ = port;
      break;
    }
  }
  // Zero can stand for "nothing bound" because portsToTry yields no port below 1.
  if (s->port_ == 0) return Error::wrap("no free port for the local server", last);
  s->http_ = std::move(http);

  // The server owns the manager, and the manager keeps this callback. A shared pointer in it would
  // form a cycle and neither would ever be freed. The lock also keeps the server alive while
  // onEvent runs.
  std::weak_ptr<Server> weak = s;
  s->m_->Listen([weak](const manager::Event& e) {
    if (auto srv = weak.lock()) srv->onEvent(e);
  });
  return s;
}

Server::~Server() {
  // Close comes first so that no request can start new background work; then the threads of
  // later() are awaited, because they use this object through a plain pointer.
  Close();
  std::unique_lock lk(mu_);
  idle_.wait(lk, [&] { return background_ == 0; });
}

Error Server::Serve() {
  {
    std::lock_guard lk(mu_);
    // Covers a Close that came before Serve: the listener is already stopped, and that is an
    // orderly end.
    if (closed_) return {};
  }
  Error err = http_->serve();
  std::lock_guard lk(mu_);
  // After a Close, whatever serve() reported is just the effect of stopping it and is dropped.
  // Without one, even a return without an error is a failure, since serving should last until
  // Close.
  if (closed_) return {};
  return err ? err : Error::make("the local server stopped");
}

void Server::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    // Set before anything is stopped: from here on Handle answers 503 and inFlight_ can only fall.
    // A second caller returns at once without waiting for the first to finish.
    closed_ = true;
  }
  if (http_) http_->stop();
  // Running requests get up to 2 s; whatever still runs then is cancelled,
  // and every connection is ended.
  auto limit = base::Context::withTimeout(base::Context::background(), 2s);
  {
    // The wait gives up mu_, which finishing requests need to lower inFlight_. A request calling
    // Close itself would be counted here and use up the whole 2 s.
    std::unique_lock lk(mu_);
    limit->waitOn(idle_, lk, [&] { return inFlight_ == 0; });
  }
  // Cancelling comes after the wait so that short requests end normally. Handle links each
  // request's context to this one, so the remaining ones see the cancellation before finish()
  // runs.
  ctx_->cancel();
  if (http_) http_->finish();
}

std::string Server::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void Server::logf(const char* fmt, ...) const {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  // Longer lines are cut at 2047 characters plus the terminating zero.
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  opts_.Logf(buf);
}

std::chrono::system_clock::time_point Server::now() const { return opts_.Clock(); }

void Server::later(std::chrono::milliseconds delay, std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    // Counted before the thread exists; if the thread counted itself, the destructor could see
    // zero and free the server before fn starts.
    ++background_;
  }
  try {
    std::thread([this, delay, fn = std::move(fn)] {
      base::Context::background()->sleepFor(delay);
      fn();
      // Notified under the lock: the destructor may free the server as soon
      // as it sees the count drop.
      std::lock_guard lk(mu_);
      --background_;
      idle_.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    logf("cannot start a thread: %s", e.what());
    // The thread never started, so nobody else would take back the count and the destructor would
    // wait forever. The work itself is dropped, with only the log line to show for it.
    std::lock_guard lk(mu_);
    --background_;
    idle_.notify_all();
  }
}

// ---------------------------------------------------------------- access checks

bool Server::hostOK(const Request& req) const {
  std::string host = req.header("Host");
  for (auto& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string port = std::to_string(port_);
  return host == "127.0.0.1:" + port || host == "localhost:" + port;
}

// Tells only that some credential is valid, not what it may reach; wrap decides that per route.
bool Server::hasCredential(const Request& req) {
  if (std::string secret = req.header("X-VTL-Instance"); !secret.empty() && tokenEqual(secret, secret_)) return true;
  std::string token = req.header("X-VTL-Token");
  if (token.empty()) return false;
  // The dialog lookup comes last, and a match there counts as use: it renews the token's idle
  // time.
  return tokenEqual(token, m_->UIToken()) || !m_->ExtTokenOrigin(token, pairTag_).empty() || dialogScope(token);
}

bool Server::ownOrigin(std::string_view origin) const {
  std::string port = std::to_string(port_);
  // Compares the whole origin, so https, another port or the literal "null" does not match.
  return origin == "http://127.0.0.1:" + port || origin == "http://localhost:" + port;
}

void setCORS(Response& res, const std::string& origin) {
  res.set("Access-Control-Allow-Origin", origin);
  res.set("Access-Control-Allow-Headers", "Content-Type, X-VTL-Token");
  res.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  res.set("Access-Control-Max-Age", "600");
  // Added rather than set, so that a Vary value already present stays. The answer names one
  // origin, and a cache must not hand it to another.
  res.headers.emplace("Vary", "Origin");
}

namespace {

// Whether the request says a body follows: a length other than zero, or a
// length not known in advance.
bool announcesBody(const Request& req) {
  // The length is unknown with this header, so a body is assumed. The last case below serves
  // requests built in memory, which carry their body without any length header.
  if (req.hasHeader("Transfer-Encoding")) return true;
  if (req.hasHeader("Content-Length")) return req.header("Content-Length") != "0";
  return !req.readBody && !req.body.empty();
}

}  // namespace

void writeReply(Response& res, const Reply& out) {
  if (!out) {
    const Error& err = out.error();
    // The order counts: an error with its own status goes first, then the not-found case, then
    // errors with a model code. The rest become a plain 400 with their message.
    if (auto* he = err.as<httpError>()) {
      if (he->errCode.empty()) writeErr(res, he->code, he->msg);
      else writeJSON(res, he->code, Json{{"error", he->msg}, {"code", he->errCode}});
    } else if (err.is(manager::ErrNotFound)) {
      writeErr(res, 404, "not found");
    } else if (auto code = model::ErrorCode(err); !code.empty()) {
      writeJSON(res, 400, Json{{"error", err.message()}, {"code", code}});
    } else {
      writeErr(res, 400, err.message());
    }
  } else if (out->is_null()) {
    writeJSON(res, 200, Json{{"ok", true}});
  } else {
    writeJSON(res, 200, *out);
  }
}

Response handlers::wrap(Server& s, const Route& r, const Request& req, std::map<std::string, std::string> vars,
                        const base::Ctx& ctx) {
  // The checks run from cheap and general to specific: host, origin, credential, body type. Each
  // failure answers at once, so the endpoint runs only when all have passed.
  Response res;
  setCommonHeaders(res);
  if (!s.hostOK(req)) {
    writeErr(res, 403, "bad host");
    return res;
  }
  bool hasOrigin = req.hasHeader("Origin");
  std::string origin = req.header("Origin");
  if (hasOrigin && !s.ownOrigin(origin)) {
    // Relies on the numeric order of the levels: open and extension pass, interface and internal
    // do not. A foreign web page fails on its scheme at any level.
    if (!(isExtensionOrigin(origin) && r.level <= levelExtension)) {
      writeErr(res, 403, "origin not allowed");
      return res;
    }
    // Set before the token is checked, so that the extension can also read a 401 or 415; without
    // these headers its browser would hide the answer.
    setCORS(res, origin);
  }

  bool allowed = false;
  scopePtr scope;
  switch (r.level) {
    case levelOpen:
      allowed = true;
      break;
    case levelExtension: {
      std::string token = req.header("X-VTL-Token");
      if (tokenEqual(token, s.m_->UIToken())) {
        allowed = true;
      } else {
        std::string paired = token.empty() ? std::string() : s.m_->ExtTokenOrigin(token, s.pairTag_);
        // A pairing token sent with an Origin works only from the origin it was paired with.
        // Without an Origin header the token alone decides.
        allowed = !paired.empty() && (!hasOrigin || origin == paired);
      }
      break;
    }
    case levelInterface: {
      std::string token = req.header("X-VTL-Token");
      allowed = tokenEqual(token, s.m_->UIToken());
      // A dialog's own token reaches its dialog's routes only, and only from
      // the interface's own pages (or no page at all).
      if (!allowed && (scope = s.dialogScope(token))) allowed = dialogAllows(*scope, r, vars);
      break;
    }
    case levelInternal:
      allowed = tokenEqual(req.header("X-VTL-Instance"), s.secret_) && !hasOrigin;
      break;
  }
  if (!allowed) {
    writeErr(res, 401, "unauthorized");
    return res;
  }

  // The prefix test lets parameters through, such as "application/json; charset=utf-8". A POST
  // without a body needs no content type.
  if ((req.method == "POST" || req.method == "PUT") && announcesBody(req) &&
      req.header("Content-Type").rfind(r.bodyType, 0) != 0) {
    writeErr(res, 415, std::string_view(r.bodyType) == "application/json" ? std::string("JSON expected")
                                                                           : std::string(r.bodyType) + " expected");
    return res;
  }

  // The scope is null unless a dialog token opened the route, so an endpoint can tell a restricted
  // dialog from the full interface.
  Call call{s, req, res, std::move(vars), ctx, std::nullopt, std::move(scope)};
  writeReply(res, r.fn(call));
  return res;
}

// ---------------------------------------------------------------- dispatch

Response Server::Handle(const Request& req) {
  {
    std::lock_guard lk(mu_);
    // The test and the increment share one lock. Split apart, a request could pass the test, Close
    // could see zero in flight, and the request would then run on a closing server.
    if (closed_) {
      Response res;
      setCommonHeaders(res);
      res.set("Connection", "close");
      writeText(res, 503, "the server is closing");
      return res;
    }
    ++inFlight_;
  }
  // A destructor does the counting down, so every return below and any exception release the slot.
  // It wakes all waiters because Close and ~Server wait on the same condition for different
  // counts.
  struct Leave {
    Server& s;
    ~Leave() {
      std::lock_guard lk(s.mu_);
      --s.inFlight_;
      s.idle_.notify_all();
    }
  } leave{*this};

  // The headers the access rules read must say one thing: with two, which
  // one a check and a later reader take is a matter of chance.
  for (const char* name : {"Host", "Origin", "X-VTL-Token", "X-VTL-Instance"}) {
    if (req.headers.count(name) < 2) continue;
    Response res;
    setCommonHeaders(res);
    std::string msg = std::string("invalid request: more than one ") + name + " header";
    if (req.path.rfind("/api/", 0) == 0) writeErr(res, 400, msg);
    else writeText(res, 400, msg);
    return res;
  }
  // Answered before routing: a browser sends its preflight without the token header, so the
  // credential check in wrap would refuse it.
  if (req.method == "OPTIONS") return handlers::preflight(*this, req);
  std::map<std::string, std::string> vars;
  const Route* r = matchRoute(req.method, req.path, &vars);
  // The prefix is decisive: such a path goes to serveStream even if the route table also matched
  // it. Only paths that are neither a route nor a stream reach the static files.
  bool stream = req.path.rfind("/stream/", 0) == 0;
  if (!r && !stream) return handlers::serveStatic(*this, req);
  base::Ctx ctx = base::Context::withCancel(req.ctx ? req.ctx : ctx_);
  // A request context supplied by the transport need not descend from the server's own, so this
  // link passes the cancellation in Close on to it.
  auto link = ctx_->onCancel([ctx] { ctx->cancel(); });
  // The stream addresses keep access rules of their own: a key in the
  // address instead of a token.
  if (stream) return handlers::serveStream(*this, req, ctx);
  return handlers::wrap(*this, *r, req, std::move(vars), ctx);
}

// ---------------------------------------------------------------- codes and windows

std::string Server::NewCode(scopePtr scope) {
  std::string code = randHex(16);
  // Read before locking, because the clock may be a caller's function and mu_ is not held across
  // foreign calls.
  auto t = now();
  std::lock_guard lk(mu_);
  for (auto it = codes_.begin(); it != codes_.end();) {
    // A code aged exactly 120 s stays, matching the test in hExchange that still accepts it at
    // that age.
    if (t - it->second.at > 120s) it = codes_.erase(it);
    else ++it;
  }
  codes_[code] = windowCode{t, std::move(scope)};
  return code;
}

std::string Server::WindowURL(const std::string& route) {
  // Everything after # stays in the browser and is not sent with the page request, so the code
  // appears in no request line. Escaping keeps a & or = in the route from being read as another
  // field: "dlg/add/7" becomes "dlg%2Fadd%2F7".
  return BaseURL() + "/#c=" + NewCode() + "&r=" + queryEscape(route);
}

std::string Server::DialogURL(const std::string& route, scopePtr scope) {
  return BaseURL() + "/#c=" + NewCode(std::move(scope)) + "&r=" + queryEscape(route);
}

scopePtr Server::dialogScope(std::string_view token) {
  // Skips the lock and the scan for absent or short tokens; those issued by hExchange are 64
  // characters long.
  if (token.size() < 32) return nullptr;
  auto t = now();
  std::lock_guard lk(mu_);
  for (auto it = dialogTokens_.begin(); it != dialogTokens_.end();) {
    // Idle time counts from the last use, so a dialog in steady use keeps its token. The second
    // test drops entries whose last use lies over a minute in the future, as after the clock was
    // set back; they would otherwise outlive their limit.
    if (t - it->second.used > opts_.DialogIdle || t < it->second.used - 1min) {
      it = dialogTokens_.erase(it);
      continue;
    }
    if (tokenEqual(token, it->first)) {
      it->second.used = t;
      // Hands out the shared scope itself, not a copy, so calls made with the same token see the
      // same set of downloads.
      return it->second.scope;
    }
    ++it;
  }
  return nullptr;
}

namespace {

// What every dialog page needs: the program's facts and settings (public
// form) to start, and the system's folder dialog, where the user chooses.
// Not the built-in folder list: it would show the user's folders to
// whoever holds the code.
bool everyDialog(std::string_view name) {
  return name == "hAbout" || name == "hGetSettings" || name == "hFsPick" || name == "hFsPickCancel";
}

// The actions a dialog's window takes on its downloads: confirm or cancel the
// add, pause, go on, start over, show the folder, change the speed limit.
// Not "open" (it starts a program on the file).
bool dialogAction(std::string_view a) {
  return a == "confirm" || a == "remove" || a == "pause" || a == "start" || a == "restart" || a == "reveal" ||
         a == "update";
}

std::string varOf(const std::map<std::string, std::string>& vars, const char* name) {
  auto it = vars.find(name);
  return it == vars.end() ? std::string() : it->second;
}

}  // namespace

// Decides by route name and path variables alone. With kind "add" and ids {"a1"}, pausing a1 is
// allowed, while opening a1 or pausing b2 is not. The scope's urls play no part here, and a route
// not listed is refused.
bool dialogAllows(const windowScope& scope, const Route& r, const std::map<std::string, std::string>& vars) {
  std::string_view name = r.name;
  if (everyDialog(name)) return true;
  // A route without an id variable looks up the empty string, which a scope does not match unless
  // it was given an empty id.
  bool own = scope.ids.count(varOf(vars, "id")) > 0;
  if (name == "hDetail") return own;
  if (name == "hAction") return own && dialogAction(varOf(vars, "action"));
  if (scope.kind == "add") return name == "hProbe";
  if (scope.kind == "video") return name == "hProbe" || name == "hTools" || name == "hToolInstall" || name == "hAdd";
  if (scope.kind == "batch")
    return (name == "hBatchGet" && varOf(vars, "id") == scope.batch) || name == "hBatchExpand" || name == "hBatchAdd";
  return false;
}

Error notInThisWindow() { return newHTTPError(403, "this window may not do that; use the main window of VTL"); }

void Server::OpenWindow(const std::string& route, int width, int height) {
  // Comes before the address is built, so that no code is issued for a window that will not open.
  if (opts_.NoWindows) return;
  std::string url = WindowURL(route);
  if (opts_.OpenWindow) {
    if (auto err = opts_.OpenWindow(url, width, height)) logf("open window: %s", err.message().c_str());
    return;
  }
  if (auto err = openWindowBuiltIn(url, width, height)) logf("open window: %s", err.message().c_str());
}

// An app window of a Chromium-family browser when there is one, else the
// system's opener with the address.
Error Server::openWindowBuiltIn(const std::string& url, int width, int height) {
  auto st = m_->settings();
  std::string preferred = st ? st->UIBrowser : std::string();
  auto opened = plat::OpenAppWindow(url, width, height, preferred);
  if (opened) return {};
  // Only a missing app browser leads on to the system's opener. Any other failure is returned as
  // it is.
  if (!opened.error().is(plat::ErrNoAppBrowser)) return opened.error();
  return plat::OpenWithSystem(url);
}

void Server::ShowMain() { OpenWindow("main", 1180, 720); }

Error Server::PromptAdd(const std::string& url) {
  std::string u = plat::trimSpace(url);
  if (u.empty()) return newHTTPError(400, "empty address");
  manager::AddRequest req;
  req.URL = u;
  // The download is stored as pending before any dialog exists, because the dialog's route must
  // name it by its ID.
  req.Pending = true;
  auto v = m_->Add(req);
  if (!v) return v.error();
  if (opts_.NoWindows) {
    // Nobody could confirm it in a dialog: it is confirmed at once with the
    // manager's defaults, as a capture without a dialog is.
    if (auto err = m_->Confirm(v->d.ID, manager::ConfirmRequest{})) {
      logf("offered address %s: windows are off, confirm %s: %s", v->d.URL.c_str(), v->d.ID.c_str(),
           err.message().c_str());
      return err;
    }
    // The stored address: a password written in it is kept only protected.
    logf("offered address %s: windows are off, added as download %s", v->d.URL.c_str(), v->d.ID.c_str());
    return {};
  }
  OpenWindow("dlg/add/" + v->d.ID, 620, 430);
  return {};
}

std::string Server::language() const {
  auto st = m_->settings();
  // Other stored values, or no settings at all, fall through to the system's language.
  if (st && (st->Language == "vi" || st->Language == "en")) return st->Language;
  return plat::SystemLanguage();
}

std::string Server::putBatch(batchInfo b) {
  std::string id = randHex(8);
  // Overwrites whatever time the caller put in, and the same moment then serves to drop lists
  // stored more than 30 minutes ago.
  b.at = now();
  std::lock_guard lk(mu_);
  for (auto it = batches_.begin(); it != batches_.end();) {
    if (b.at - it->second.at > 30min) it = batches_.erase(it);
    else ++it;
  }
  batches_[id] = std::move(b);
  return id;
}

// ---------------------------------------------------------------- frame endpoints

Reply handlers::hPing(Call& c) {
  Json out{{"app", kAppName}, {"name", kProductName}, {"version", kVersion}};
  // A second start asks the copy to prove it knows the instance secret
  // before it sends the secret or anything else.
  std::string challenge = c.req.header(kChallengeHeader);
  // An overlong challenge is ignored rather than refused: the ping still answers, only without a
  // proof, and the asking copy must take that as unproven.
  if (!challenge.empty() && challenge.size() <= kMaxChallenge)
    out["proof"] = instanceProof(c.s.secret_, c.s.port_, challenge);
  return out;
}

Reply handlers::hExchange(Call& c) {
  // Stricter than wrap, which lets extension origins through on open routes: a window code may be
  // exchanged only by the interface's own pages or a client that sends no Origin.
  if (c.req.hasHeader("Origin") && !c.s.ownOrigin(c.req.header("Origin")))
    return newHTTPError(403, "origin not allowed");
  Json body;
  if (auto err = bodyObject(c, body)) return err;
  std::string code;
  base::readField(body, "code", code);
  bool fresh = false;
  scopePtr scope;
  std::string dialogToken;
  {
    auto t = c.s.now();
    // Lookup, erasure and the new dialog token happen under one lock, so two requests with the
    // same code cannot both succeed.
    std::lock_guard lk(c.s.mu_);
    auto it = c.s.codes_.find(code);
    if (it != c.s.codes_.end()) {
      fresh = t - it->second.at <= 120s;
      scope = it->second.scope;
      c.s.codes_.erase(it);  // every code works once, fresh or not
    }
    if (fresh && scope) {
      // Few dialogs are open at once; past that the least recently used goes.
      if (c.s.dialogTokens_.size() >= kMaxDialogTokens) {
        // A linear scan is enough for at most 64 entries. After the eviction there is room for
        // exactly the one token added below.
        auto oldest = c.s.dialogTokens_.begin();
        for (auto i = c.s.dialogTokens_.begin(); i != c.s.dialogTokens_.end(); ++i)
          if (i->second.used < oldest->second.used) oldest = i;
        c.s.dialogTokens_.erase(oldest);
      }
      dialogToken = randHex(32);
      c.s.dialogTokens_[dialogToken] = Server::dialogToken{scope, t};
    }
  }
  if (fresh && scope) return Json{{"token", dialogToken}, {"scope", "dialog"}};
  // A code without a scope buys the full interface token. The manager is asked only now, after the
  // lock has been released.
  if (fresh) return Json{{"token", c.s.m_->UIToken()}};
  // A pause makes guessing codes slow.
  c.ctx->sleepFor(c.s.opts_.ExchangeDelay);
  // Unknown, already used and outdated codes all get this same answer.
  return newHTTPError(401, "the code is not valid any more");
}

// ---------------------------------------------------------------- hand-over from a second copy

namespace {
// The error comes back through err, and callers must test it before they use the route.
std::string routeOf(Call& c, Error& err) {
  Json body;
  err = bodyObject(c, body);
  std::string route;
  base::readField(body, "route", route);
  return route;
}
}  // namespace

Reply handlers::hInternalShow(Call& c) {
  Error err;
  std::string route = routeOf(c, err);
  if (err) return err;
  if (route.empty() || route == "main") c.s.ShowMain();
  else c.s.OpenWindow(route, 620, 420);
  // A null value is turned into {"ok": true} by writeReply.
  return Json();
}

Reply handlers::hInternalCode(Call& c) {
  Error err;
  std::string route = routeOf(c, err);
  if (err) return err;
  if (route.empty()) route = "main";
  // Only hands out the address with a fresh code and opens nothing itself, so it also works when
  // windows are off.
  return Json{{"url", c.s.WindowURL(route)}};
}

Reply handlers::hInternalAdd(Call& c) {
  Json body;
  if (auto err = bodyObject(c, body)) return err;
  std::string url;
  base::readField(body, "url", url);
  if (auto err = c.s.PromptAdd(url)) return err;
  return Json();
}

Reply handlers::hInternalQuit(Call& c) {
  // The answer goes out first; the program ends a moment later.
  if (auto quit = c.s.opts_.Quit) c.s.later(100ms, [quit] { quit(); });
  return Json();
}

}  // namespace vtl::api
