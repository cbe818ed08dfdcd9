#include "internal/source/ftp.hpp"

#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <utility>
#include <vector>

#include "internal/model/srcerror.hpp"
#include "internal/net/proxydial.hpp"
#include "internal/net/tcp.hpp"

namespace vtl::source {

using base::Error;
using base::Result;
using base::SteadyTime;
namespace code = model::code;
using model::SiteLoginMatch;
using model::classifyNetErr;
using model::errBadAddressChars;
using model::errChanged;
using model::errEndedEarly;
using model::errFTPBadAddress;
using model::errFTPBusy;
using model::errFTPDenied;
using model::errFTPLogin;
using model::errFTPNotFound;
using model::errFTPTrouble;
using model::errFTPUnexpected;
using model::makeNetErr;
using model::makeSrcErr;
using model::netKind;
using model::srcError;
using model::srcOf;
using model::toError;
using net::bodyStream;
using net::dialThrough;
using net::joinHostPort;
using net::proxyChoice;
using net::tcpConn;

namespace {

constexpr size_t kReaderSize = 4096;
constexpr int kMaxReplyLines = 200;
constexpr size_t kMaxLineBytes = 600;
constexpr size_t kMaxReplyText = 4000;

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A non-negative decimal made of digits only (no sign, no blanks).
template <class T>
bool parseDecimal(std::string_view s, T& out) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isDigit(c)) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hasControl(std::string_view s) {
  for (char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return true;
  return false;
}

Error withStatus(const Error& e, int status) {
  const srcError* s = srcOf(e);
  if (!s) return e;
  srcError copy = *s;
  copy.Status = status;
  return toError(std::move(copy), Error::fromInfo(s->cause));
}

Error invalidAddress() {
  return makeSrcErr({.Code = code::URL, .Msg = "the address is not valid", .Fatal = true});
}

struct ftpAnswer {
  int code = 0;
  std::string text;
};

// One control connection with its buffered reader.
class ftpConn {
 public:
  ftpConn(std::unique_ptr<tcpConn> c, const base::Ctx& ctx, const ftpOptions& o)
      : conn_(std::move(c)), ctx_(ctx), reply_(o.ReplyTimeout), write_(o.WriteTimeout), quit_(o.QuitTimeout) {}

  tcpConn& tcp() { return *conn_; }

  Result<ftpAnswer> reply() { return reply(reply_); }

  // The same within limit.
  Result<ftpAnswer> reply(std::chrono::milliseconds limit) {
    SteadyTime end = ctx_->waitEnd(limit);
    ftpAnswer a;
    for (int n = 0; n < kMaxReplyLines; ++n) {
      std::string line;
      if (Error e = readLine(line, end)) return e;
      if (a.text.size() < kMaxReplyText) a.text += line + "\n";
      int c = ftpFinalCode(line);
      if (c >= 0) {
        a.code = c;
        a.text = trim(a.text);
        return a;
      }
    }
    return Error::make("the FTP server sent an endless reply");
  }

  Result<ftpAnswer> cmd(const std::string& line) {
    if (Error e = conn_->writeAll(line + "\r\n", ctx_->waitEnd(write_))) return e;
    return reply();
  }

  // Best effort on the way out: the answer is not read.
  void quit() { (void)conn_->writeAll("QUIT\r\n", ctx_->waitEnd(quit_)); }

 private:
  // One line up to LF, without the trailing CR LF, cut to kMaxLineBytes (the
  // rest of a longer line is read and dropped).
  Error readLine(std::string& line, SteadyTime end) {
    for (;;) {
      while (pos_ < len_) {
        char c = buf_[pos_++];
        if (c == '\n') {
          while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
          return {};
        }
        if (line.size() < kMaxLineBytes) line += c;
      }
      auto n = conn_->read(buf_.data(), buf_.size(), end);
      if (!n) return n.error();
      if (*n == 0) return makeNetErr(netKind::other, "read", "", "the server closed the connection");
      pos_ = 0;
      len_ = *n;
    }
  }

  std::unique_ptr<tcpConn> conn_;
  base::Ctx ctx_;
  std::chrono::milliseconds reply_, write_, quit_;
  std::array<char, kReaderSize> buf_{};
  size_t pos_ = 0;
  size_t len_ = 0;
};

// The connections of one open. It is the body handed to the caller once the
// transfer runs; until then any failure simply destroys it, which closes both
// connections.
class ftpBody final : public bodyStream {
 public:
  ftpBody(std::unique_ptr<tcpConn> ctl, const base::Ctx& ctx, const ftpOptions& o)
      : ctx_(ctx), ctl_(std::make_unique<ftpConn>(std::move(ctl), ctx, o)) {
    // A cancel closes the connections' waits so that any blocked call returns.
    stop_ = ctx->onCancel([this] {
      ctl_->tcp().abort();
      if (tcpConn* d = dataRaw_.load()) d->abort();
    });
  }
  ~ftpBody() override {
    stop_.reset();
    if (data_) data_->close();
    if (ctl_) ctl_->tcp().close();
  }

  ftpConn& ctl() { return *ctl_; }

  void setData(std::unique_ptr<tcpConn> d) {
    data_ = std::move(d);
    dataRaw_.store(data_.get());
    // The hook may have run before the data connection existed.
    if (ctx_->done()) data_->abort();
  }
  // The body gives n bytes; atEnd: they end where the file ends by its SIZE,
  // so the transfer must end there too.
  void setLimit(std::int64_t n, bool atEnd) {
    left_ = n;
    atEnd_ = atEnd;
  }

  // The reply that ends the transfer: 2xx means every byte was sent; any
  // other reply (426 aborted, 451 local error...) is a failure worth a retry.
  Error completion(std::chrono::milliseconds limit = std::chrono::milliseconds::max()) {
    auto r = limit == std::chrono::milliseconds::max() ? ctl_->reply() : ctl_->reply(limit);
    for (int i = 0; r && r->code < 200 && i < 8; ++i) r = ctl_->reply(limit);
    if (!r) return classifyNetErr(r.error(), *ctx_);
    if (r->code >= 200 && r->code <= 299) return {};
    return withStatus(errFTPTrouble(lastLine(r->text)), r->code);
  }

  Result<size_t> read(char* buf, size_t len) override {
    if (closed_ || !data_) return makeNetErr(netKind::other, "read", "", "the body is closed");
    if (ended_) return size_t{0};
    if (left_ == 0) {
      // A range in the middle stops here; the end of the file must be the
      // end of the transfer, confirmed by the server.
      if (!atEnd_) return size_t{0};
      if (Error e = endsHere()) return e;
      ended_ = true;
      return size_t{0};
    }
    if (left_ > 0 && static_cast<std::uint64_t>(left_) < len) len = static_cast<size_t>(left_);
    auto n = data_->read(buf, len, ctx_->waitEnd(std::chrono::milliseconds::max()));
    if (!n) return classifyNetErr(n.error(), *ctx_);
    if (*n == 0 && len > 0) {
      // The data connection closing says nothing about the file being whole:
      // a limited transfer must have given every byte asked for, and an
      // open-ended one is complete only when the server's reply says so.
      if (left_ > 0) {
        // The server calling the transfer complete short of the size it
        // gave: the file is not what it said.
        if (!completion(kEndReply)) return errChanged("less data than its size said");
        return errEndedEarly();
      }
      if (Error e = completion()) return e;
      ended_ = true;
      return size_t{0};
    }
    if (left_ > 0) left_ -= static_cast<std::int64_t>(*n);
    return *n;
  }

  Error close() override {
    if (closed_) return {};
    closed_ = true;
    stop_.reset();
    dataRaw_.store(nullptr);
    if (data_) data_->close();
    ctl_->quit();
    Error e = ctl_->tcp().close();
    return e ? classifyNetErr(e) : Error();
  }

 private:
  base::Ctx ctx_;
  std::unique_ptr<ftpConn> ctl_;
  std::unique_ptr<tcpConn> data_;
  std::atomic<tcpConn*> dataRaw_{nullptr};
  base::Context::CallbackHandle stop_;
  // Every byte the SIZE promised came: the data connection must close now,
  // and the server confirm the transfer.
  Error endsHere() {
    char c;
    auto n = data_->read(&c, 1, ctx_->waitEnd(kEndReply));
    if (!n) return classifyNetErr(n.error(), *ctx_);
    if (*n > 0) return errChanged("more data than its size said");
    return completion(kEndReply);
  }

  static constexpr std::chrono::milliseconds kEndReply{10000};

  std::int64_t left_ = -1;  // bytes the body may still give, -1 unlimited
  bool atEnd_ = false;      // left_ runs to the end of the file by its SIZE
  bool ended_ = false;      // the transfer ended and the server confirmed it
  bool closed_ = false;
};

// Port of a 229 answer: between "(|||" and the last "|)"; 0 when absent.
int epsvPort(std::string_view text) {
  size_t b = text.find("(|||");
  size_t e = text.rfind("|)");
  if (b == std::string_view::npos || e == std::string_view::npos || e < b + 4) return 0;
  int port = 0;
  if (!parseDecimal(text.substr(b + 4, e - (b + 4)), port) || port < 1 || port > 65535) return 0;
  return port;
}

// Port of a 227 answer: the fifth and sixth of six numbers between the first
// "(" and the last ")"; the four address numbers are ignored. 0 when unreadable.
int pasvPort(std::string_view text) {
  size_t b = text.find('(');
  size_t e = text.rfind(')');
  if (b == std::string_view::npos || e == std::string_view::npos || e <= b) return 0;
  std::string_view in = text.substr(b + 1, e - b - 1);
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t c = in.find(',', start);
    parts.push_back(trim(in.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start)));
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  if (parts.size() != 6) return 0;
  int hi = 0, lo = 0;
  if (!parseDecimal(parts[4], hi) || !parseDecimal(parts[5], lo) || hi > 255 || lo > 255) return 0;
  int port = hi * 256 + lo;
  return port >= 1 ? port : 0;
}

}  // namespace

// ---- small pieces ----

int ftpFinalCode(std::string_view line) {
  if (line.size() < 3 || !isDigit(line[0]) || !isDigit(line[1]) || !isDigit(line[2])) return -1;
  if (line.size() == 3 || line[3] == ' ')
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  return -1;
}

std::string lastLine(std::string_view text) {
  size_t nl = text.rfind('\n');
  std::string_view l = nl == std::string_view::npos ? text : text.substr(nl + 1);
  if (l.size() > 4 && l[3] == ' ') l.remove_prefix(4);
  return trim(l);
}

Error ftpErr(int replyCode, std::string_view text) {
  std::string line = lastLine(text);
  std::string t = lower(text);
  bool limitWords = contains(t, "too many") || contains(t, "maximum");
  bool busyWords = limitWords || contains(t, "limit") || contains(t, "busy");
  Error e;
  if (replyCode == 421 || (replyCode == 530 && busyWords))
    e = errFTPBusy(line);
  else if (replyCode == 530 || replyCode == 331 || replyCode == 332 || replyCode == 532)
    e = errFTPLogin(line);
  else if (replyCode >= 400 && replyCode <= 499)
    e = errFTPTrouble(line);
  else if (replyCode == 550 || replyCode == 553)
    e = (contains(t, "permission") || contains(t, "denied")) ? errFTPDenied(line) : errFTPNotFound(line);
  else
    e = errFTPUnexpected(replyCode, line);
  return withStatus(e, replyCode);
}

std::string ftpPercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hexVal(s[i + 1]), l = hexVal(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string ftpTimeToHTTPDate(std::string_view v) {
  std::string s = trim(v);
  if (size_t dot = s.find('.'); dot != std::string::npos) s.resize(dot);
  if (s.size() != 14) return "";
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  std::string_view sv = s;
  if (!parseDecimal(sv.substr(0, 4), y) || !parseDecimal(sv.substr(4, 2), mo) ||
      !parseDecimal(sv.substr(6, 2), d) || !parseDecimal(sv.substr(8, 2), h) ||
      !parseDecimal(sv.substr(10, 2), mi) || !parseDecimal(sv.substr(12, 2), se))
    return "";
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return "";
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  unsigned wd = weekday{sys_days{ymd}}.c_encoding();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[wd], d, kMonths[mo - 1], y, h, mi, se);
  return buf;
}

// ---- building the source ----

Result<std::unique_ptr<ftpSource>> ftpSource::make(ftpSourceConfig c) {
  std::string_view u = c.URL;
  while (!u.empty() && (u.front() == ' ' || u.front() == '\t')) u.remove_prefix(1);
  while (!u.empty() && (u.back() == ' ' || u.back() == '\t')) u.remove_suffix(1);
  constexpr std::string_view kScheme = "ftp://";
  if (u.size() < kScheme.size() || lower(u.substr(0, kScheme.size())) != kScheme) return invalidAddress();
  u.remove_prefix(kScheme.size());
  if (size_t hash = u.find('#'); hash != std::string_view::npos) u = u.substr(0, hash);

  size_t slash = u.find('/');
  std::string_view authority = u.substr(0, slash);
  std::string_view rawPath = slash == std::string_view::npos ? std::string_view() : u.substr(slash);

  // user:pass@host:port, the user info ending at the last "@".
  std::string urlUser, urlPass;
  bool urlHasUser = false;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    size_t colon = info.find(':');
    urlUser = ftpPercentDecode(info.substr(0, colon));
    if (colon != std::string_view::npos) urlPass = ftpPercentDecode(info.substr(colon + 1));
    urlHasUser = !urlUser.empty();
  }

  std::string host;
  std::string_view portText;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalidAddress();
    host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return invalidAddress();
      portText = rest.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  host = lower(host);
  if (host.empty()) return invalidAddress();
  for (char ch : host)
    if (ch == ' ' || ch == '/' || ch == '@' || ch == '%' || static_cast<unsigned char>(ch) < 0x20)
      return invalidAddress();
  int port = 21;
  if (!portText.empty() && (!parseDecimal(portText, port) || port < 1 || port > 65535)) return invalidAddress();

  // ";type=a" and the like only tell the transfer mode; it is always binary.
  std::string pathCut(rawPath);
  if (size_t t = lower(pathCut).find(";type="); t != std::string::npos) pathCut.resize(t);
  if (pathCut.empty() || pathCut.back() == '/')
    return makeSrcErr(
        {.Code = code::URL, .Msg = "the address points to a folder, not to a file", .Fatal = true});

  std::unique_ptr<ftpSource> s(new ftpSource());
  s->path_ = ftpPercentDecode(pathCut);
  if (!c.User.empty()) {
    s->user_ = c.User;
    s->pass_ = c.Pass;
  } else if (urlHasUser) {
    s->user_ = urlUser;
    s->pass_ = urlPass;
  } else if (SiteLoginMatch m = c.SiteLogin ? c.SiteLogin(host) : SiteLoginMatch{}; m.found) {
    s->user_ = m.user;
    s->pass_ = m.pass;
  } else {
    s->user_ = kAnonymousUser;
    s->pass_ = kAnonymousPass;
  }
  if (hasControl(s->path_) || hasControl(s->user_) || hasControl(s->pass_)) return errBadAddressChars();

  s->host_ = host;
  s->port_ = port;
  s->addr_ = joinHostPort(host, port);
  s->opts_ = std::move(c.Options);
  return s;
}

// ---- opening ----

openResult ftpSource::open(const base::Ctx& ctx, std::int64_t from, std::int64_t to) {
  openResult out;
  if (from < 0) from = 0;
  auto fail = [&](Error e) {
    out.Err = std::move(e);
    return std::move(out);
  };
  // Control-connection failures: the cancel when the token ended, else sorted.
  auto netFail = [&](const Error& e) { return fail(classifyNetErr(e, *ctx)); };
  proxyChoice proxy;
  if (opts_.Proxy) {
    auto chosen = opts_.Proxy("ftp://" + addr_ + "/");
    if (!chosen) return netFail(chosen.error());
    proxy = *chosen;
  }
  auto dial = [&](const std::string& h, int p) {
    if (opts_.OnDial) opts_.OnDial(h, p);
    return dialThrough(ctx, proxy, h, p, opts_.DialTimeout);
  };

  auto ctlConn = dial(host_, port_);
  if (!ctlConn) return netFail(ctlConn.error());
  auto body = std::make_unique<ftpBody>(std::move(*ctlConn), ctx, opts_);
  ftpConn& ctl = body->ctl();

  auto r = ctl.reply();
  while (r && r->code == 120) r = ctl.reply();
  if (!r) return netFail(r.error());
  if (r->code != 220) return fail(ftpErr(r->code, r->text));

  r = ctl.cmd("USER " + user_);
  if (r && r->code == 331) r = ctl.cmd("PASS " + pass_);
  if (!r) return netFail(r.error());
  if (r->code != 230 && r->code != 202) return fail(ftpErr(r->code, r->text));

  r = ctl.cmd("TYPE I");
  if (!r) return netFail(r.error());
  if (r->code != 200) return fail(ftpErr(r->code, r->text));

  out.Meta.Status = 200;
  out.Meta.Total = -1;

  r = ctl.cmd("SIZE " + path_);
  if (!r) return netFail(r.error());
  if (r->code == 213) {
    std::int64_t n = -1;
    if (parseDecimal(lastLine(r->text), n) && n >= 0) out.Meta.Total = n;
  }

  r = ctl.cmd("MDTM " + path_);
  if (!r) return netFail(r.error());
  if (r->code == 213) out.Meta.LastMod = ftpTimeToHTTPDate(lastLine(r->text));

  bool restStream = false;
  if (from == 0) {
    r = ctl.cmd("FEAT");
    if (!r) return netFail(r.error());
    restStream = r->code == 211 && contains(upper(r->text), "REST STREAM");
  }

  // The data connection goes to the peer of the control connection, whatever
  // address the server names: a PASV answer must not send us to a third host.
  int dataPort = 0;
  r = ctl.cmd("EPSV");
  if (!r) return netFail(r.error());
  if (r->code == 229) dataPort = epsvPort(r->text);
  if (dataPort == 0) {
    r = ctl.cmd("PASV");
    if (!r) return netFail(r.error());
    if (r->code != 227) return fail(ftpErr(r->code, r->text));
    dataPort = pasvPort(r->text);
    if (dataPort == 0) return fail(withStatus(errFTPBadAddress(), r->code));
  }
  // Through a proxy the peer is the proxy: the data goes to the same host.
  auto dataConn = dial(proxy.direct() ? ctl.tcp().peerIP() : host_, dataPort);
  if (!dataConn) return netFail(dataConn.error());
  body->setData(std::move(*dataConn));

  bool ranges = false;
  if (from > 0) {
    r = ctl.cmd("REST " + std::to_string(from));
    if (!r) return netFail(r.error());
    ranges = r->code == 350;
    if (ranges) out.Meta.Status = 206;
  } else {
    ranges = restStream;
  }
  out.Meta.RangeOK = ranges;
  out.Meta.AcceptRange = ranges;

  r = ctl.cmd("RETR " + path_);
  if (!r) return netFail(r.error());
  if (r->code != 150 && r->code != 125) return fail(ftpErr(r->code, r->text));

  // Where the body stops: the end asked for, else the end the SIZE gave (the
  // data then must not run past it).
  std::int64_t total = out.Meta.Total;
  std::int64_t end = to > 0 ? to : total;
  bool atEnd = total >= 0 && end >= total;
  if (end >= 0) {
    if (ranges && from < end)
      body->setLimit(end - from, atEnd);
    else if (from == 0)
      body->setLimit(end, atEnd);
  }
  out.Body = std::move(body);
  return out;
}

}  // namespace vtl::source
