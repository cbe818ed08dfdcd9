#include "internal/net/exchange.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "internal/base/httptext.hpp"
#include "internal/model/srcerror.hpp"
#include "internal/net/pool.hpp"
#include "internal/net/rootstore.hpp"

namespace vtl::net {

namespace httptext = base::httptext;
using std::chrono::milliseconds;
using base::Error;
using base::Result;
namespace code = model::code;
using httptext::iequals;
using httptext::lower;
using httptext::trim;
using model::classifyNetErr;
using model::curlFailure;
using model::makeNetErr;
using model::makeSrcErr;
using model::errProxyAuth;
using model::errProxyLogin;
using model::errProxyRefused;
using model::netKind;
using model::netTimeout;
using model::quoteText;

using Clock = std::chrono::steady_clock;

namespace {

// An answer's headers may take this much in all (each line at most libcurl's
// 100 KB), and this many lines.
constexpr std::size_t kMaxHeaderBytes = 256 << 10;
constexpr std::size_t kMaxHeaderLines = 1000;

// The code of a status line "HTTP/1.1 200 OK" (the version as digits and
// dots, a blank, three digits, then a blank or the end); 0 when the line is
// not one.
int statusOf(std::string_view line) {
  if (line.substr(0, 5) != "HTTP/") return 0;
  size_t i = 5;
  while (i < line.size() && (std::isdigit(static_cast<unsigned char>(line[i])) || line[i] == '.')) ++i;
  if (i == 5 || i + 4 > line.size() || line[i] != ' ') return 0;
  int code = 0;
  for (size_t k = i + 1; k < i + 4; ++k) {
    if (!std::isdigit(static_cast<unsigned char>(line[k]))) return 0;
    code = code * 10 + (line[k] - '0');
  }
  if (i + 4 < line.size() && line[i + 4] != ' ') return 0;
  return code;
}

// Answers no retry can mend: the server does not speak HTTP as it should.
Error errBadStatusLine(std::string_view line) {
  return makeSrcErr({.Code = code::Proto,
                     .Msg = "the server's answer does not begin with a valid status line (" +
                            quoteText(line.substr(0, 120)) + ")",
                     .Fatal = true});
}
Error errSwitchedProtocols() {
  return makeSrcErr({.Code = code::Proto,
                     .Msg = "the server switched to another protocol (HTTP 101) instead of sending the file",
                     .Fatal = true,
                     .Status = 101});
}
// The start of an HTTP/2 server's first frame: its settings (type 4, on
// stream 0, a whole number of six-byte entries).
bool looksLikeHttp2(std::string_view b) {
  if (b.size() < 9) return false;
  auto u = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(b[i])); };
  unsigned length = u(0) << 16 | u(1) << 8 | u(2);
  unsigned stream = (u(5) & 0x7f) << 24 | u(6) << 16 | u(7) << 8 | u(8);
  return u(3) == 4 && stream == 0 && length % 6 == 0 && length <= 16384;
}

Error errNotHTTP() {
  return makeSrcErr({.Code = code::Proto,
                     .Msg = "the server's answer is not HTTP/1.1 or HTTP/2 over TLS (a server that speaks only "
                            "HTTP/2 without TLS cannot be reached)",
                     .Fatal = true});
}
Error errHeaderLineTooLong() {
  return makeSrcErr({.Code = code::Proto,
                     .Msg = "the server sent a header line too long to read (over 100 KB)",
                     .Fatal = true});
}
Error errHeadersTooLong() {
  return makeSrcErr({.Code = code::Proto,
                     .Msg = "the server sent more headers than an answer may have (over 256 KB or 1000 lines)",
                     .Fatal = true});
}

class xfer final : public exchange {
 public:
  xfer(std::shared_ptr<httpTransport> tr, base::Ctx ctx, std::string host)
      : tr_(std::move(tr)), ctx_(std::move(ctx)), host_(std::move(host)) {}
  ~xfer() override { close(); }

  // Configures the handle and starts the request; pooled false forces a new
  // connection.
  Error start(const std::string& url, const headerList& headers, const proxyChoice& proxy,
              const loginOffer& login, const std::string& key, bool pooled) override {
    slot_ = tr_->take(key, pooled);
    CURL* e = slot_->easy;
    const netOptions& o = tr_->opts();
    curl_easy_reset(e);
    curl_easy_setopt(e, CURLOPT_SHARE, tr_->share());
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // HTTP/2 where a TLS server offers it (ALPN), HTTP/1.1 otherwise. Each
    // slot's multi handle holds its own connections, so an HTTP/2
    // connection carries one stream at a time: a segmented download keeps
    // one TCP connection per range, as over HTTP/1.1 (servers cap the rate
    // per connection, and one connection's window would bound them all).
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // An answer without a status line reaches writeCb, which refuses it
    // itself after a look at what it is (libcurl would refuse it unseen).
    curl_easy_setopt(e, CURLOPT_HTTP09_ALLOWED, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.ConnectTimeout.count()));
    long ka = std::max<long>(1, static_cast<long>(o.KeepAlive.count() / 1000));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, ka);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, ka);
    curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 131072L);
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 16384L);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, std::max<long>(1, static_cast<long>(o.IdleConnTimeout.count() / 1000)));
    // The program decodes content itself; libcurl only undoes chunking.
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    setRoots(e, tr_->roots());
    // Proxy: always explicit, so libcurl never consults the environment.
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    if (proxy.direct()) {
      curl_easy_setopt(e, CURLOPT_PROXY, "");
    } else {
      std::string p = proxy.URL;
      // SOCKS5 proxies resolve the target name themselves.
      if (p.rfind("socks5://", 0) == 0) p = "socks5h://" + p.substr(9);
      curl_easy_setopt(e, CURLOPT_PROXY, p.c_str());
      if (!proxy.User.empty()) {
        curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, proxy.User.c_str());
        curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, proxy.Pass.c_str());
      }
      curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    }
    if (!login.User.empty()) {
      // libcurl answers the server's 401 in the scheme it names; with both
      // allowed it sends nothing until asked. Basic alone goes at once.
      curl_easy_setopt(e, CURLOPT_USERNAME, login.User.c_str());
      curl_easy_setopt(e, CURLOPT_PASSWORD, login.Pass.c_str());
      curl_easy_setopt(e, CURLOPT_HTTPAUTH, login.BasicAtOnce ? CURLAUTH_BASIC : CURLAUTH_BASIC | CURLAUTH_DIGEST);
      loginOffered_ = true;
    }
    for (const auto& [k, v] : headers) {
      // "Name;" sends an empty value ("Name:" would remove the header).
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      hdrs_ = curl_slist_append(hdrs_, line.c_str());
    }
    // libcurl adds Accept on its own unless told otherwise.
    if (headerGet(headers, "Accept").empty()) hdrs_ = curl_slist_append(hdrs_, "Accept: */*");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrs_);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &xfer::headerCb);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &xfer::writeCb);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &xfer::prereqCb);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &xfer::sockoptCb);
    curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, slot_.get());
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &xfer::closeSocketCb);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, slot_.get());

    CURLM* m = slot_->multi;
    cancelCb_ = ctx_->onCancel([m] { curl_multi_wakeup(m); });
    if (CURLMcode mc = curl_multi_add_handle(m, e); mc != CURLM_OK)
      return Error::make(curl_multi_strerror(mc));
    added_ = true;
    return {};
  }

  // Waits for the final answer's headers.
  Error waitHeaders() override {
    Error err = pump([this] { return headersDone_; }, true);
    if (fault_) return fault_;
    if (err) return err;
    if (!headersDone_) {
      // libcurl refuses a header line past its limit as a failed allocation,
      // and a length it cannot use (a negative one) before we see it.
      if (result_ == CURLE_OUT_OF_MEMORY) return errHeaderLineTooLong();
      if (result_ == CURLE_WEIRD_SERVER_REPLY && lower(errbuf_).find("content-length") != std::string::npos)
        return makeSrcErr({.Code = code::Proto,
                           .Msg = std::string("the server sent an unreadable length (") + errbuf_ + ")",
                           .Fatal = true});
      if (result_ != CURLE_OK) return failure();
      return makeNetErr(netKind::other, "read", host_, "the server closed the connection without an answer");
    }
    return {};
  }

  int status() const override { return status_; }
  const headerList& headers() const override { return headers_; }
  // A 401 came while a login was offered, and whether it named Digest.
  bool asked() const override { return asked_; }
  bool askedDigest() const override { return askedDigest_; }

  // True when the exchange failed on a parked connection before a byte of
  // its answer arrived: the server had given up on that connection (closed
  // it, or left stray bytes of an earlier answer in it), so the request never
  // got a real answer and may be sent again on a new connection.
  bool failedStale() const override {
    if (!slot_ || !slot_->fromPool || !done_ || answered_ || ctx_->done()) return false;
    if (result_ == CURLE_OK && headersDone_) return false;
    long connects = -1;
    curl_easy_getinfo(slot_->easy, CURLINFO_NUM_CONNECTS, &connects);
    return connects == 0;  // libcurl did not already move to a new connection itself
  }

  // Through the socket's low-water mark: the kernel then wakes the poll
  // only once that many bytes are queued (or the peer closed). A poll that
  // times out drops the mark again, so a connection that slows down is read
  // at least every kLowWaitMax and never looks idle.
  bool wakeAt(size_t bytes) override {
    lowWant_ = static_cast<int>(std::min<size_t>(bytes, 1 << 20));
    return true;
  }

  Result<size_t> read(char* buf, size_t len) override {
    bool waited = false;
    return readUntil(buf, len, std::nullopt, waited);
  }

  Result<size_t> readWithin(char* buf, size_t len, milliseconds within, bool& waited) override {
    return readUntil(buf, len, Clock::now() + within, waited);
  }

  Result<size_t> readUntil(char* buf, size_t len, std::optional<Clock::time_point> until, bool& waited) {
    waited = false;
    if (closed_) return Error::make("read on a closed body");
    if (len == 0) return size_t{0};
    setLowWater(lowWant_);
    if (spillOff_ < spill_.size()) {
      size_t n = std::min(len, spill_.size() - spillOff_);
      std::memcpy(buf, spill_.data() + spillOff_, n);
      spillOff_ += n;
      if (spillOff_ == spill_.size()) {
        spill_.clear();
        spillOff_ = 0;
      }
      return n;
    }
    if (done_) return finish();
    target_ = buf;
    targetLen_ = len;
    filled_ = 0;
    if (paused_) {
      paused_ = false;
      curl_easy_pause(slot_->easy, CURLPAUSE_CONT);
    }
    Error err = pump([this] { return filled_ > 0; }, false, until, &waited);
    size_t got = filled_;
    target_ = nullptr;
    targetLen_ = filled_ = 0;
    if (got > 0) {
      waited = false;
      return got;
    }
    if (err) return classifyNetErr(err, *ctx_);
    if (waited) return size_t{0};
    return finish();
  }

  Error close() override {
    if (closed_) return {};
    closed_ = true;
    cancelCb_.reset();
    if (!slot_) return {};
    setLowWater(0);  // the next answer on this connection starts small
    bool reusable = added_ && done_ && result_ == CURLE_OK;
    if (added_) curl_multi_remove_handle(slot_->multi, slot_->easy);
    // Forget every pointer into this object before the handle is parked.
    curl_easy_reset(slot_->easy);
    curl_slist_free_all(hdrs_);
    hdrs_ = nullptr;
    if (reusable) tr_->put(std::move(slot_));
    else slot_.reset();
    return {};
  }

  // Reads and drops up to limit body bytes, so a short answer can leave its
  // connection in the pool.
  void drain(size_t limit) override {
    char buf[4096];
    size_t total = 0;
    while (total < limit) {
      auto n = read(buf, std::min(sizeof buf, limit - total));
      if (!n || *n == 0) break;
      total += *n;
    }
  }

 private:
  Result<size_t> finish() {
    if (result_ == CURLE_OK) return size_t{0};
    return classifyNetErr(failure(), *ctx_);
  }

  Error failure() const {
    CURLcode c = result_;
    // The proxy's own answers are told as the proxy's, never as the server's.
    if (slot_ && slot_->easy) {
      long connectCode = 0;
      curl_easy_getinfo(slot_->easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
      if (connectCode == 407) return errProxyAuth(407);
      if (connectCode >= 300) return errProxyRefused("HTTP " + std::to_string(connectCode) + " to CONNECT");
      long px = CURLPX_OK;
      if (c == CURLE_PROXY && curl_easy_getinfo(slot_->easy, CURLINFO_PROXY_ERROR, &px) == CURLE_OK) {
        if (px == CURLPX_USER_REJECTED) return errProxyLogin();
        if (px == CURLPX_NO_AUTH) return errProxyAuth(0);
        if (px == CURLPX_REPLY_NOT_ALLOWED) return errProxyRefused("the SOCKS proxy refused the connection");
      }
    }
    // Once the request went out, "unsupported protocol" means the answer was
    // not HTTP (stray bytes, HTTP/0.9), not that the address was unusable.
    if (c == CURLE_UNSUPPORTED_PROTOCOL && sentAt_) c = CURLE_WEIRD_SERVER_REPLY;
    return curlFailure(c, errbuf_, host_);
  }

  // Drives the transfer until pred holds, it ends or fails; with `until`,
  // also until that moment passes (expired is then set).
  template <class Pred>
  Error pump(Pred pred, bool awaitingHeaders, std::optional<Clock::time_point> until = std::nullopt,
             bool* expired = nullptr) {
    CURLM* m = slot_->multi;
    for (;;) {
      if (pred()) return {};
      if (ctx_->done()) return ctx_->err();
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK)
        return Error::make(curl_multi_strerror(mc));
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left))
        if (msg->msg == CURLMSG_DONE) {
          done_ = true;
          result_ = msg->data.result;
          // A held 401 that libcurl did not answer again is the answer.
          if (held401_ && result_ == CURLE_OK) headersDone_ = true;
          held401_ = false;
        }
      if (pred() || done_) return {};
      milliseconds wait{1000};
      wait = std::min(wait, ctx_->remaining());
      if (until) {
        auto due = std::chrono::duration_cast<milliseconds>(*until - Clock::now());
        if (due <= milliseconds::zero()) {
          if (expired) *expired = true;
          return {};
        }
        wait = std::min(wait, due);
      }
      if (awaitingHeaders && sentAt_) {
        auto left_ = tr_->opts().HeaderTimeout -
                     std::chrono::duration_cast<milliseconds>(Clock::now() - *sentAt_);
        if (left_ <= milliseconds::zero()) return netTimeout("awaiting response headers");
        wait = std::min(wait, left_);
      }
      if (lowat_ > 1) wait = std::min(wait, kLowWaitMax);
      if (wait < milliseconds{1}) wait = milliseconds{1};
      int ready = 0;
      curl_multi_poll(m, nullptr, 0, static_cast<int>(wait.count()), &ready);
      if (ready == 0 && lowat_ > 1) setLowWater(0);
    }
  }

  // On Linux a mark that the receive buffer could not hold twice over grows
  // the buffer and clamps the TCP window to the mark for good: a mark at the
  // connection's current pace would keep its window, and so its pace, where
  // they are on a long round trip. A mark of at most a quarter of the buffer
  // the kernel has grown by itself leaves its window tuning alone.
  void setLowWater(int bytes) {
    int v = std::max(bytes, 1);
    if (v == lowat_ || !slot_) return;
    if (slot_->fd == CURL_SOCKET_BAD) return;
    if (v > 1) {
      int buf = 0;
      socklen_t len = sizeof buf;
      if (::getsockopt(slot_->fd, SOL_SOCKET, SO_RCVBUF, &buf, &len) != 0) buf = 0;
      v = std::max(1, std::min(v, buf / 4 / kLowStep * kLowStep));
      if (v == lowat_) return;
    }
    if (::setsockopt(slot_->fd, SOL_SOCKET, SO_RCVLOWAT, &v, sizeof v) == 0) lowat_ = v;
  }

  // Returning 0 from here aborts the transfer; fault_ then says why.
  static size_t headerCb(char* p, size_t size, size_t n, void* ud) {
    auto* x = static_cast<xfer*>(ud);
    size_t len = size * n;
    x->answered_ = true;
    if (x->headersDone_) return len;  // trailers
    std::string_view line(p, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (!x->statusSeen_) {
      // Each answer (a 1xx one, a 401 libcurl answers itself, then the real
      // one) begins with its status line.
      int code = statusOf(line);
      if (code < 100) {
        x->fault_ = errBadStatusLine(line);
        return 0;
      }
      if (code == 101) {
        x->fault_ = errSwitchedProtocols();
        return 0;
      }
      x->headers_.clear();
      x->headerBytes_ = 0;
      x->status_ = code;
      x->statusSeen_ = true;
      x->held401_ = false;
      return len;
    }
    if (line.empty()) {
      // With a login offered, libcurl may answer a 401 itself and send the
      // request again: the 401 is held until its body arrives (libcurl
      // passes on no body it ignores) or the transfer ends.
      if (x->status_ == 401 && x->loginOffered_) {
        x->held401_ = true;
        x->asked_ = true;
        x->statusSeen_ = false;
      } else if (x->status_ >= 200) {
        x->headersDone_ = true;
        // The body of a good answer is the file: its end must be clear.
        // Refused here, the transfer ends in failure and the connection is
        // closed; libcurl reads some unreadable lengths as 0, and would
        // otherwise offer the connection again with the rest of this
        // answer still on it.
        if (x->status_ <= 299 && headerGet(x->headers_, "Transfer-Encoding").empty()) {
          if (Error bad = checkLengths(x->headers_)) {
            x->fault_ = std::move(bad);
            return 0;
          }
        }
      } else {
        x->statusSeen_ = false;  // 1xx answers: wait for the real one
      }
      return len;
    }
    x->headerBytes_ += len;
    if (x->headerBytes_ > kMaxHeaderBytes || x->headers_.size() >= kMaxHeaderLines) {
      x->fault_ = errHeadersTooLong();
      return 0;
    }
    if ((line[0] == ' ' || line[0] == '\t') && !x->headers_.empty()) {
      x->headers_.back().second += " " + std::string(trim(line));
    } else if (size_t c = line.find(':'); c != std::string_view::npos) {
      x->headers_.emplace_back(std::string(trim(line.substr(0, c))), std::string(trim(line.substr(c + 1))));
      if (x->status_ == 401 && iequals(x->headers_.back().first, "www-authenticate") &&
          lower(x->headers_.back().second).find("digest") != std::string::npos)
        x->askedDigest_ = true;
    }
    return len;
  }

  // Verification stays on (libcurl's default); only the roots change. The
  // server is checked against the transport's one store, read once; an
  // HTTPS proxy (one connection, and libcurl may not hand its context to
  // the callback) against the same roots given as files.
  static void setRoots(CURL* e, const tlsRoots& roots) {
    if (!roots.Blob.empty()) {
      curl_blob blob{const_cast<char*>(roots.Blob.data()), roots.Blob.size(), CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    } else if (!roots.File.empty()) {
      curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, roots.File.c_str());
    }
    if (roots.NoDir) curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
    else if (!roots.Dir.empty()) curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, roots.Dir.c_str());

    if (roots.Store &&
        curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &rootStore::install) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, roots.Store.get()) == CURLE_OK) {
      // Nothing for libcurl to load itself, and no cache of its own.
      curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
      return;
    }
    // A TLS library without that callback: the files, read per connection.
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, nullptr);
    if (!roots.Blob.empty()) {
      curl_blob blob{const_cast<char*>(roots.Blob.data()), roots.Blob.size(), CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    } else if (!roots.File.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, roots.File.c_str());
    }
    if (roots.NoDir) curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    else if (!roots.Dir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, roots.Dir.c_str());
  }

  static size_t writeCb(char* p, size_t size, size_t n, void* ud) {
    auto* x = static_cast<xfer*>(ud);
    size_t len = size * n;
    if (!x->statusSeen_ && !x->headersDone_ && !x->held401_) {
      // Bytes without a status line: no answer at all (a parked connection
      // may hold stray bytes, which failedStale sees), unless they are the
      // frames of a server that speaks HTTP/2 alone in the clear, which no
      // retry mends.
      x->fault_ = looksLikeHttp2(std::string_view(p, len))
                      ? errNotHTTP()
                      : curlFailure(CURLE_WEIRD_SERVER_REPLY, "Received HTTP/0.9 when not allowed", x->host_);
      return 0;
    }
    x->answered_ = true;
    if (x->held401_) {
      x->held401_ = false;
      x->headersDone_ = true;
    }
    if (x->spillOff_ < x->spill_.size()) {
      x->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    size_t k = 0;
    if (x->target_) {
      k = std::min(len, x->targetLen_ - x->filled_);
      std::memcpy(x->target_ + x->filled_, p, k);
      x->filled_ += k;
    }
    if (k < len) {
      x->spill_.assign(p + k, p + len);
      x->spillOff_ = 0;
    }
    return len;
  }

  static int sockoptCb(void* ud, curl_socket_t fd, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) static_cast<connSlot*>(ud)->fd = fd;
    return CURL_SOCKOPT_OK;
  }

  static int closeSocketCb(void* ud, curl_socket_t fd) {
    auto* slot = static_cast<connSlot*>(ud);
    if (slot->fd == fd) slot->fd = CURL_SOCKET_BAD;
    return ::close(fd);
  }

  static int prereqCb(void* ud, char*, char*, int, int) {
    static_cast<xfer*>(ud)->sentAt_ = Clock::now();
    return CURL_PREREQFUNC_OK;
  }

  std::shared_ptr<httpTransport> tr_;
  base::Ctx ctx_;
  std::string host_;
  std::unique_ptr<connSlot> slot_;
  base::Context::CallbackHandle cancelCb_;
  curl_slist* hdrs_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  bool added_ = false, closed_ = false;
  bool headersDone_ = false, done_ = false, paused_ = false, answered_ = false;
  bool loginOffered_ = false, held401_ = false, asked_ = false, askedDigest_ = false;
  CURLcode result_ = CURLE_OK;
  int status_ = 0;
  bool statusSeen_ = false;  // the current answer's status line came
  std::size_t headerBytes_ = 0;
  Error fault_;  // why the header callback stopped the transfer
  headerList headers_;
  std::optional<Clock::time_point> sentAt_;
  std::vector<char> spill_;
  size_t spillOff_ = 0;
  char* target_ = nullptr;
  size_t targetLen_ = 0, filled_ = 0;
  int lowWant_ = 0;  // asked through wakeAt
  int lowat_ = 1;    // set on the socket now
  static constexpr milliseconds kLowWaitMax{250};
  static constexpr int kLowStep = 16 << 10;  // the mark moves in steps, so seldom
};

}  // namespace

std::unique_ptr<exchange> newExchange(std::shared_ptr<httpTransport> tr, base::Ctx ctx, std::string host) {
  return std::make_unique<xfer>(std::move(tr), std::move(ctx), std::move(host));
}

// Every Content-Length of an answer (headers and comma lists) must be the
// same decimal number: a second, different length or an unreadable one
// leaves the body's end unknown.
Error checkLengths(const headerList& h) {
  std::string first;
  for (const auto& [k, v] : h) {
    if (!iequals(k, "Content-Length")) continue;
    std::string_view rest = v;
    for (;;) {
      size_t comma = rest.find(',');
      std::string_view item = trim(rest.substr(0, comma));
      bool digits = !item.empty() && item.size() <= 18 &&
                    std::all_of(item.begin(), item.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (!digits)
        return makeSrcErr({.Code = code::Proto,
                           .Msg = "the server sent an unreadable length (Content-Length: " + quoteText(v) + ")",
                           .Fatal = true});
      std::string value(item);
      while (value.size() > 1 && value.front() == '0') value.erase(0, 1);
      if (first.empty()) first = value;
      else if (value != first)
        return makeSrcErr(
            {.Code = code::Proto,
             .Msg = "the server sent two different lengths (Content-Length: " + first + " and " + value + ")",
             .Fatal = true});
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return {};
}

std::int64_t contentLength(const headerList& h) {
  if (!headerGet(h, "Transfer-Encoding").empty()) return -1;
  std::string v = std::string(trim(headerGet(h, "Content-Length")));
  if (v.empty()) return -1;
  std::int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace vtl::net
