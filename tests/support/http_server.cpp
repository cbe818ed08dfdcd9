/*
 * Serves HTTP/1.1 requests on local connections and bends the answers by the faults set for each
 * path. serveConn reads one request after another from a socket, serveOne picks a handler, a fixed
 * redirect or a resource, and serveResource plans and sends the resource's answer; the bool they
 * pass back says whether the connection may carry another request. Setters write Resource::Impl
 * under its own mutex, and serveResource copies the settings into a Plan, so later setters leave a
 * running answer alone, except that release() ends its waits. Path tables, counters and the
 * request log share the server's mutex, and the two mutexes are never held together. Stalled, held
 * and paced answers wait on the listener and check stopping() before they send more.
 */
#include "support/http_server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstring>
#include <deque>
#include <fstream>
#include <random>

#include "support/tcp_fixture.hpp"

namespace vtl::test {

using vtl::base::Error;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- helpers

std::string headerValue(const Headers& h, std::string_view name) {
  // Both sides are lowercased, so "ETag" finds "etag". With repeated headers the first one in the
  // list wins.
  std::string want = lowerAscii(std::string(name));
  for (const auto& [k, v] : h)
    if (lowerAscii(k) == want) return v;
  return "";
}

// Tells a header that was sent empty from one that was not sent at all, which header() cannot,
// since it gives "" for both.
bool Request::hasHeader(std::string_view name) const {
  std::string want = lowerAscii(std::string(name));
  for (const auto& [k, v] : headers)
    if (lowerAscii(k) == want) return true;
  return false;
}

// Each step (add, xor with a shifted copy, multiply by an odd number) can be undone modulo 2^64,
// so different inputs give different outputs, and neighbouring word indexes give words that look
// unrelated.
static uint64_t mix64(uint64_t z) {
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

static uint64_t patternWord(int64_t wordIndex, uint64_t seed) {
  return mix64(static_cast<uint64_t>(wordIndex) ^ (seed * 0x100000001b3ULL));
}

// The pattern is a row of 8-byte words, lowest byte first. Offset 10 is word 1 (10 >> 3), byte 2
// (10 & 7), so the word is shifted right by 16 bits. Any byte can be computed alone, whatever
// range a request starts at.
char patternByte(int64_t off, uint64_t seed) {
  return static_cast<char>((patternWord(off >> 3, seed) >> ((off & 7) * 8)) & 0xff);
}

Content Content::bytes(std::string data) {
  Content c;
  c.size_ = static_cast<int64_t>(data.size());
  c.data_ = std::make_shared<const std::string>(std::move(data));
  return c;
}

Content Content::pattern(int64_t size, uint64_t seed) {
  Content c;
  c.size_ = std::max<int64_t>(size, 0);
  c.seed_ = seed;
  return c;
}

void Content::fill(int64_t off, char* dst, int64_t len) const {
  // Literal bytes are copied with no bounds check here, so off and len must lie within the
  // content. read() clips them first; fileMatches and serveResource keep within size() themselves.
  if (data_) {
    std::memcpy(dst, data_->data() + off, static_cast<size_t>(len));
    return;
  }
  // Goes byte by byte up to a word boundary, then by whole words, then finishes the tail, which
  // hashes once per 8 bytes in the middle. With off 5 and len 20 that is 3 bytes (5 to 7), two
  // words (8 to 23) and 1 byte (24). The result must equal patternByte at every offset, or ranges
  // of the same content would not fit together.
  int64_t i = 0;
  while (i < len && ((off + i) & 7) != 0) {
    dst[i] = patternByte(off + i, seed_);
    ++i;
  }
  for (; i + 8 <= len; i += 8) {
    uint64_t w = patternWord((off + i) >> 3, seed_);
    for (int b = 0; b < 8; ++b) dst[i + b] = static_cast<char>((w >> (b * 8)) & 0xff);
  }
  for (; i < len; ++i) dst[i] = patternByte(off + i, seed_);
}

std::string Content::read(int64_t off, int64_t len) const {
  if (off < 0) off = 0;
  if (off >= size_ || len <= 0) return "";
  // Written as size_ - off rather than off + len, so a huge len cannot overflow. The check above
  // has made sure the difference is positive.
  len = std::min(len, size_ - off);
  std::string s(static_cast<size_t>(len), '\0');
  fill(off, s.data(), len);
  return s;
}

bool fileMatches(const std::string& path, const Content& c) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const int64_t kChunk = 1 << 20;
  std::string got(kChunk, '\0'), want(kChunk, '\0');
  int64_t off = 0;
  for (;;) {
    in.read(got.data(), kChunk);
    // The last block is usually short: read() then sets the stream's fail state but gcount() still
    // gives the bytes that came. The next read gives 0 and ends the loop.
    int64_t n = in.gcount();
    if (n == 0) break;
    // Must come before fill, which would run past the end of literal content. It catches a file
    // that is too long; the comparison after the loop catches one that is too short.
    if (off + n > c.size()) return false;
    c.fill(off, want.data(), n);
    if (std::memcmp(got.data(), want.data(), static_cast<size_t>(n)) != 0) return false;
    off += n;
  }
  return off == c.size();
}

static std::string compress(const std::string& in, Encoding e) {
  z_stream zs{};
  // zlib selects the container by the window bits: 15 + 16 writes a gzip header and trailer, and a
  // negative value writes raw DEFLATE with neither.
  int bits = e == Encoding::Gzip ? 15 + 16 : -15;
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return in;
  // deflateBound gives the worst-case output size for this setup, so one deflate call with
  // Z_FINISH can take the whole input without an output loop. The string is cut to total_out
  // afterwards.
  std::string out(deflateBound(&zs, in.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

static const char* reasonPhrase(int s) {
  switch (s) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 407: return "Proxy Authentication Required";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // Codes not listed, such as the 405 from serveResource or one chosen by a test, still get a
    // well-formed status line. Clients go by the number, not by the phrase.
    default: return "Status";
  }
}

// ---------------------------------------------------------------- Resource

struct Resource::Impl {
  std::string path;
  std::function<void()> wake;  // wakes stalled senders (set by the server)

  // Guards the settings below and wake. Setters run on test threads while connection threads read
  // the settings and count the limited faults down.
  mutable std::mutex mu;
  Content content;
  std::string etag, lastMod, ctype = "application/octet-stream", disp;
  Headers extra;
  bool acceptRanges = true;

  bool ignoreRanges = false, wrongCR = false, unknownTotal = false, refuseOpen = false;
  std::string rawCR;
  Encoding enc = Encoding::None;
  bool chunked = false, noLength = false;

  // Pairs of status and Retry-After, one taken from the front by each answer that gets as far as
  // planning. A status of 0 also uses up its entry but forces nothing.
  std::deque<std::pair<int, std::string>> statusQueue;
  int fixed = 0;
  std::string fixedRA;
  int concLimit = 0, concStatus = 503;
  std::string concRA;
  std::string authUser, authPass;
  int hops = 0, hopStatus = 302;

  // A dropK below 0 means no fixed drop. The times counters here, for stalls and for gates share
  // one rule: a positive value is counted down per answer, 0 is off, and a negative value never
  // runs out.
  int64_t dropK = -1;
  int dropTimes = 0;
  double dropP = 0;
  std::mt19937_64 rng;
  int64_t stallK = 0;
  std::chrono::milliseconds stallD{0};
  int stallTimes = 0;
  int gateN = 0;
  int64_t gateK = 0;
  int gateTimes = 0;
  int64_t rate = 0;

  // Atomic because waiting answers read it without taking mu. Only a change of value matters: each
  // answer compares it with the value it saw when it was planned.
  std::atomic<uint64_t> releaseGen{0};

  // The caller holds mu. Companion values such as hopStatus or stallK may stay, since they are not
  // used while their switch is off. releaseGen is not touched, so answers already stalled or held
  // go on waiting; release() is what ends those.
  void clearFaultsLocked() {
    ignoreRanges = wrongCR = unknownTotal = refuseOpen = false;
    rawCR.clear();
    enc = Encoding::None;
    chunked = noLength = false;
    statusQueue.clear();
    fixed = 0;
    concLimit = 0;
    authUser.clear();
    authPass.clear();
    hops = 0;
    dropK = -1;
    dropTimes = 0;
    dropP = 0;
    stallTimes = 0;
    gateTimes = 0;
    rate = 0;
  }
};

Resource::Resource(std::string path) : impl_(std::make_unique<Impl>()) { impl_->path = std::move(path); }
Resource::~Resource() = default;

// The lock ends with the inner block, before the return. The macro holds the return statement, so
// it has to be the last thing in a setter. A comma in body outside round brackets would be taken
// as a second macro argument, and braces do not protect it.
#define VTL_SET(body)                  \
  {                                    \
    std::lock_guard lk(impl_->mu);     \
    auto& I = *impl_;                  \
    body;                              \
  }                                    \
  return *this

Resource& Resource::setContent(Content c) { VTL_SET(I.content = std::move(c)); }
Resource& Resource::change(Content c, std::string etag) {
  VTL_SET(I.content = std::move(c); I.etag = std::move(etag));
}
Resource& Resource::etag(std::string v) { VTL_SET(I.etag = std::move(v)); }
Resource& Resource::lastModified(std::string v) { VTL_SET(I.lastMod = std::move(v)); }
Resource& Resource::contentType(std::string v) { VTL_SET(I.ctype = std::move(v)); }
Resource& Resource::disposition(std::string v) { VTL_SET(I.disp = std::move(v)); }
// Earlier entries with the same name in any letter case go first, so a second call replaces the
// value rather than sending the header twice, and an empty value leaves the header removed.
Resource& Resource::header(std::string name, std::string value) {
  VTL_SET({
    std::string low = lowerAscii(name);
    I.extra.erase(std::remove_if(I.extra.begin(), I.extra.end(),
                                 [&](const auto& kv) { return lowerAscii(kv.first) == low; }),
                  I.extra.end());
    if (!value.empty()) I.extra.emplace_back(std::move(name), std::move(value));
  });
}
Resource& Resource::acceptRanges(bool on) { VTL_SET(I.acceptRanges = on); }
Resource& Resource::ignoreRanges(bool on) { VTL_SET(I.ignoreRanges = on); }
Resource& Resource::wrongContentRange(bool on, std::string raw) {
  VTL_SET(I.wrongCR = on; I.rawCR = on ? std::move(raw) : std::string());
}
Resource& Resource::unknownTotal(bool on) { VTL_SET(I.unknownTotal = on); }
Resource& Resource::refuseOpenEnded(bool on) { VTL_SET(I.refuseOpen = on); }
Resource& Resource::encoding(Encoding e) { VTL_SET(I.enc = e); }
Resource& Resource::chunked(bool on) { VTL_SET(I.chunked = on); }
Resource& Resource::noLength(bool on) { VTL_SET(I.noLength = on); }
// Shares the queue with statusSequence: each call of either replaces what is still queued. With n
// at 0 or below the queue is just emptied.
Resource& Resource::failNext(int n, int status, std::string retryAfter) {
  VTL_SET(I.statusQueue.clear(); for (int i = 0; i < n; ++i) I.statusQueue.emplace_back(status, retryAfter));
}
Resource& Resource::statusSequence(std::vector<int> seq, std::string retryAfter) {
  VTL_SET(I.statusQueue.clear(); for (int s : seq) I.statusQueue.emplace_back(s, retryAfter));
}
Resource& Resource::fixedStatus(int status, std::string retryAfter) {
  VTL_SET(I.fixed = status; I.fixedRA = std::move(retryAfter));
}
Resource& Resource::limitConcurrency(int n, int status, std::string retryAfter) {
  VTL_SET(I.concLimit = n; I.concStatus = status; I.concRA = std::move(retryAfter));
}
Resource& Resource::requireBasicAuth(std::string user, std::string pass) {
  VTL_SET(I.authUser = std::move(user); I.authPass = std::move(pass));
}
Resource& Resource::redirects(int hops, int status) { VTL_SET(I.hops = hops; I.hopStatus = status); }
Resource& Resource::dropAfter(int64_t k, int times) { VTL_SET(I.dropK = k; I.dropTimes = times); }
// Seeding here restarts the random sequence, so calling it again with the same seed repeats the
// same draws from the next planned answer on.
Resource& Resource::dropRandomly(double p, uint64_t seed) { VTL_SET(I.dropP = p; I.rng.seed(seed)); }
Resource& Resource::stallAfter(int64_t k, std::chrono::milliseconds d, int times) {
  VTL_SET(I.stallK = k; I.stallD = d; I.stallTimes = times);
}
Resource& Resource::holdUntilConcurrent(int n, int64_t k, int times) {
  VTL_SET(I.gateN = n; I.gateK = k; I.gateTimes = times);
}
Resource& Resource::bytesPerSecond(int64_t rate) { VTL_SET(I.rate = rate); }
Resource& Resource::clearFaults() { VTL_SET(I.clearFaultsLocked()); }

#undef VTL_SET

// Clearing stallTimes stops new stalls, and the new generation ends the waits in progress, those
// of holdUntilConcurrent too. gateTimes is left alone, so later answers may still be held.
Resource& Resource::release() {
  std::function<void()> wake;
  {
    std::lock_guard lk(impl_->mu);
    impl_->stallTimes = 0;
    impl_->releaseGen.fetch_add(1);
    wake = impl_->wake;
  }
  // The generation has changed before the wake-up, so a woken sender finds its condition true. The
  // call runs on a copy with mu released. A resource that was not put in place by add() has no
  // wake function.
  if (wake) wake();
  return *this;
}

Content Resource::content() const {
  std::lock_guard lk(impl_->mu);
  return impl_->content;
}

// ---------------------------------------------------------------- server

struct HttpTestServer::Impl {
  TcpListener lis;
  std::string base;

  // Guards the maps, the log and the counters, including the active count that answers change
  // through a pointer into pathStats. It is held for short updates and lookups, not while writing
  // to a socket.
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<Resource>> res;
  std::vector<std::shared_ptr<Resource>> retired;  // replaced ones stay alive for old references
  std::map<std::string, Handler> handlers;
  std::map<std::string, std::pair<std::string, int>> redirs;
  std::map<std::string, ResourceStats> pathStats;
  // Held answers of each path waiting for n of them at once: opened when
  // that many were, even if one has ended again by the time its holder looks.
  struct GateWait {
    int n;
    bool open = false;
  };
  // The pointers lead to objects on the stacks of waiting senders. Each sender takes its own out
  // under mu before its wait function returns.
  std::map<std::string, std::vector<GateWait*>> gateWaits;
  std::vector<Request> log;
  ServerStats st;

  void serveConn(int fd, int64_t connId);
  bool serveOne(int fd, Request& req);
  bool serveResource(int fd, Request& req, Resource::Impl& R, bool keep);
  bool sendSimple(int fd, const std::string& path, int status, Headers h, const std::string& body,
                  bool keep, bool head);
  void countStatus(const std::string& path, int status) {
    std::lock_guard lk(mu);
    pathStats[path].statuses[status]++;
  }
  void countBody(const std::string& path, int64_t n) {
    std::lock_guard lk(mu);
    pathStats[path].bodyBytes += n;
    st.bodyBytes += n;
  }
  // Body bytes are counted before the write, so a client that holds them
  // already sees them counted; what could not be written is taken back.
  bool sendBody(int fd, const std::string& path, const char* p, size_t n) {
    countBody(path, static_cast<int64_t>(n));
    size_t done = 0;
    while (done < n) {
      // send may take only part of the data, hence the loop. Without MSG_NOSIGNAL, writing to a
      // connection the client has closed would raise SIGPIPE and by default end the whole test
      // process; with it the call just fails.
      ssize_t w = ::send(fd, p + done, n - done, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    if (done < n) countBody(path, -static_cast<int64_t>(n - done));
    return done == n;
  }
};

static bool parseRequest(const std::string& head, Request& req) {
  size_t eol = head.find("\r\n");
  std::string line = head.substr(0, eol);
  size_t s1 = line.find(' '), s2 = line.rfind(' ');
  // The method ends at the first space and the version starts after the last one, so a target with
  // spaces in it is kept whole. A line with no space, or with just one, is refused and gets a 400.
  if (s1 == std::string::npos || s2 == s1) return false;
  req.method = line.substr(0, s1);
  req.target = line.substr(s1 + 1, s2 - s1 - 1);
  req.version = line.substr(s2 + 1);
  std::string t = req.target;
  if (t.rfind("http://", 0) == 0) {  // absolute form: keep the path part
    size_t p = t.find('/', 7);
    t = p == std::string::npos ? "/" : t.substr(p);
  }
  size_t q = t.find('?');
  req.path = t.substr(0, q);
  req.query = q == std::string::npos ? "" : t.substr(q + 1);
  size_t pos = eol + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos || e == pos) break;
    std::string h = head.substr(pos, e - pos);
    size_t c = h.find(':');
    // Splits at the first colon, so values may hold colons themselves. Lines without one are
    // skipped rather than failing the request.
    if (c != std::string::npos) req.headers.emplace_back(h.substr(0, c), trimSpaces(h.substr(c + 1)));
    pos = e + 2;
  }
  return !req.method.empty() && !req.path.empty();
}

void HttpTestServer::Impl::serveConn(int fd, int64_t connId) {
  {
    std::lock_guard lk(mu);
    st.connections++;
    st.openConnections++;
    st.maxOpenConnections = std::max(st.maxOpenConnections, st.openConnections);
  }
  SockReader rd(fd);
  for (;;) {
    std::string head;
    if (!rd.readHead(head)) break;
    Request req;
    req.connId = connId;
    if (!parseRequest(head, req)) {
      sendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      break;
    }
    std::string cl = req.header("Content-Length");
    // Has to go out before the body is read: a client that sent Expect may hold the body back
    // until it sees this, and both sides would wait for each other.
    if (lowerAscii(req.header("Expect")) == "100-continue" && !sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
      break;
    if (!cl.empty()) {
      long long n = std::atoll(cl.c_str());
      // Bodies above 64 MiB (67108864 bytes), negative lengths and bodies cut short end the
      // connection without an answer. The body is read before serveOne runs, so handlers see it
      // and the next head starts right after it.
      if (n < 0 || n > (64 << 20) || !rd.readExact(static_cast<size_t>(n), req.body)) break;
    }
    if (!serveOne(fd, req)) break;
  }
  std::lock_guard lk(mu);
  st.openConnections--;
}

bool HttpTestServer::Impl::sendSimple(int fd, const std::string& path, int status, Headers h,
                                      const std::string& body, bool keep, bool head) {
  // 1xx, 204 and 304 answers never carry a body: bytes sent after their
  // headers would be read as the start of the next answer on the connection.
  bool bodyless = status < 200 || status == 204 || status == 304;
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  for (auto& [k, v] : h) out += k + ": " + v + "\r\n";
  // A length given by the caller is kept. For HEAD the size of the body is announced although the
  // body itself is not sent.
  if (!bodyless && headerValue(h, "Content-Length").empty())
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (!keep) out += "Connection: close\r\n";
  out += "\r\n";
  // Counted before the write, so a client that has read the answer finds its status in the
  // statistics.
  countStatus(path, status);
  if (!sendAll(fd, out)) return false;
  if (!head && !bodyless && !body.empty() && !sendBody(fd, path, body.data(), body.size())) return false;
  return keep;
}

bool HttpTestServer::Impl::serveOne(int fd, Request& req) {
  std::string conn = lowerAscii(req.header("Connection"));
  // HTTP/1.1 connections stay open unless the client asks to close; other versions close unless it
  // asks for keep-alive.
  bool keep = req.version == "HTTP/1.1" ? conn.find("close") == std::string::npos
                                        : conn.find("keep-alive") != std::string::npos;
  bool head = req.method == "HEAD";
  std::shared_ptr<Resource> r;
  Handler h;
  std::pair<std::string, int> redir;
  {
    std::lock_guard lk(mu);
    st.requests++;
    if (log.size() < 100000) log.push_back(req);
    auto& ps = pathStats[req.path];
    ps.requests++;
    ps.ranges.push_back(req.header("Range"));
    ps.last = req;
    // A handler wins over a redirect, and a redirect over a resource. What is found is copied out,
    // so the handler runs without mu and may call stats() or add() itself, and the shared pointer
    // keeps the resource alive while it is served.
    if (auto it = handlers.find(req.path); it != handlers.end()) h = it->second;
    else if (auto it2 = redirs.find(req.path); it2 != redirs.end()) redir = it2->second;
    else if (auto it3 = res.find(req.path); it3 != res.end()) r = it3->second;
  }
  if (h) {
    Reply rep = h(req);
    // The raw bytes go out untouched, so rep.status serves only the statistics here, and nothing
    // is added to the body byte counts.
    if (rep.raw) {
      countStatus(req.path, rep.status);
      return sendAll(fd, *rep.raw) && rep.keepAfterRaw;
    }
    // Without a length the client knows the end of the body only by the close, so the connection
    // ends here whatever the request asked for.
    if (rep.noLength) {
      countStatus(req.path, rep.status);
      std::string out = "HTTP/1.1 " + std::to_string(rep.status) + " " + reasonPhrase(rep.status) + "\r\n";
      for (auto& [k, v] : rep.headers) out += k + ": " + v + "\r\n";
      out += "Connection: close\r\n\r\n";
      if (sendAll(fd, out) && !head) sendBody(fd, req.path, rep.body.data(), rep.body.size());
      return false;
    }
    return sendSimple(fd, req.path, rep.status, rep.headers, rep.body, keep && !rep.close, head);
  }
  if (!redir.first.empty())
    return sendSimple(fd, req.path, redir.second, {{"Location", redir.first}}, "", keep, head);
  if (!r) return sendSimple(fd, req.path, 404, {{"Content-Type", "text/plain"}}, "not found", keep, head);
  return serveResource(fd, req, r->impl(), keep);
}

namespace {

// What one answer of a resource will do, decided under the resource's lock.
struct Plan {
  Content content;
  std::string etag, lastMod, ctype, disp;
  Headers extra;
  bool acceptRanges = true, ignoreRanges = false, wrongCR = false, unknownTotal = false, refuseOpen = false;
  std::string rawCR;
  Encoding enc = Encoding::None;
  bool chunked = false, noLength = false;
  int64_t rate = 0;
  int status = 0;  // forced status, 0 none
  std::string retryAfter;
  bool dropOn = false;
  // In a Plan, -1 together with dropOn means that the place is still to be drawn from dropDraw,
  // unlike in Resource::Impl, where -1 means no fixed drop.
  int64_t dropK = 0;
  double dropP = 0;
  uint64_t dropDraw = 0;
  bool stallOn = false;
  int64_t stallK = 0;
  std::chrono::milliseconds stallD{0};
  bool gateOn = false;
  int gateN = 0;
  int64_t gateK = 0;
};

// Counts an answer as active; done() is called just before its last write so
// that a client which has the whole answer never still sees it active.
struct ActiveGuard {
  std::mutex& mu;
  ResourceStats& ps;
  bool on = false;
  // May run early and again from the destructor; clearing on first makes sure that active is
  // lowered only once. The caller must not hold mu.
  void done() {
    if (!on) return;
    on = false;
    std::lock_guard lk(mu);
    ps.active--;
  }
  ~ActiveGuard() { done(); }
};

// Parses a single range; returns 0 none/ignored, 1 satisfiable, 2 unsatisfiable.
int parseRange(const std::string& v, int64_t size, int64_t& first, int64_t& last, bool& openEnded) {
  // With size 1000, "bytes=-100" gives 900 to 999, "bytes=500-" gives 500 to 999 and
  // "bytes=990-2000" is cut to 990 to 999, while "bytes=1000-" is unsatisfiable. The outputs count
  // only when the result is 1; a refused header may have changed them.
  std::string s = trimSpaces(v);
  if (lowerAscii(s.substr(0, 6)) != "bytes=") return 0;
  s = trimSpaces(s.substr(6));
  if (s.find(',') != std::string::npos) return 0;
  size_t dash = s.find('-');
  if (dash == std::string::npos) return 0;
  std::string a = trimSpaces(s.substr(0, dash)), b = trimSpaces(s.substr(dash + 1));
  auto isNum = [](const std::string& x) {
    // At most 18 digits are taken. The largest int64_t has 19, so stoll cannot overflow and throw.
    return !x.empty() && x.size() < 19 && std::all_of(x.begin(), x.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  openEnded = false;
  if (a.empty()) {  // suffix
    if (!isNum(b)) return 0;
    int64_t n = std::stoll(b);
    // A suffix of zero bytes, or any suffix of empty content, selects nothing and so is
    // unsatisfiable rather than malformed.
    if (n <= 0 || size <= 0) return 2;
    first = std::max<int64_t>(0, size - n);
    last = size - 1;
    return 1;
  }
  if (!isNum(a) || (!b.empty() && !isNum(b))) return 0;
  first = std::stoll(a);
  if (b.empty()) {
    openEnded = true;
    last = size - 1;
  } else {
    last = std::stoll(b);
    if (last < first) return 0;
    last = std::min(last, size - 1);
  }
  // Also catches the case where the cut above moved last below first, and every first position of
  // empty content.
  if (first >= size) return 2;
  return 1;
}

}  // namespace

bool HttpTestServer::Impl::serveResource(int fd, Request& req, Resource::Impl& R, bool keep) {
  bool head = req.method == "HEAD";
  const std::string& path = req.path;
  // The stages run in a fixed order: method, redirect hops, credentials, concurrency limit, forced
  // status, range, then the body with its faults. An answer that ends at one of the first four
  // uses up no queued status and no counted fault.
  if (req.method != "GET" && !head)
    return sendSimple(fd, path, 405, {{"Allow", "GET, HEAD"}}, "", keep, head);

  // Redirect hops and authentication come before anything else.
  int hops, hopStatus, concLimit, concStatus;
  std::string authUser, authPass, concRA;
  {
    std::lock_guard lk(R.mu);
    hops = R.hops;
    hopStatus = R.hopStatus;
    authUser = R.authUser;
    authPass = R.authPass;
    concLimit = R.concLimit;
    concStatus = R.concStatus;
    concRA = R.concRA;
  }
  if (hops > 0) {
    int hop = 0;
    std::string q = req.query;
    // The progress is kept in the URL, not in the server, so parallel downloads do not disturb
    // each other. With hops 2, a plain request is hop 0 and goes to vtlhop=1, that one goes to
    // vtlhop=2, and there 2 < 2 fails and the content is served.
    if (auto p = q.find("vtlhop="); p != std::string::npos) hop = std::atoi(q.c_str() + p + 7);
    if (hop < hops)
      return sendSimple(fd, path, hopStatus, {{"Location", base + path + "?vtlhop=" + std::to_string(hop + 1)}},
                        "", keep, head);
  }
  if (!authUser.empty()) {
    std::string a = req.header("Authorization");
    // The order matters: substr(6) throws on a shorter string, but it is reached only when the
    // first six characters have matched.
    bool ok = lowerAscii(a.substr(0, 6)) == "basic " &&
              base64Decode(trimSpaces(a.substr(6))) == authUser + ":" + authPass;
    if (!ok)
      return sendSimple(fd, path, 401, {{"WWW-Authenticate", "Basic realm=\"test\""}}, "auth required", keep, head);
  }

  ResourceStats* ps;
  {
    std::lock_guard lk(mu);
    ps = &pathStats[path];  // std::map nodes are stable; resetStats only zeroes them
    // The check and the increment share one lock, so two connections cannot both take the last
    // place. With a limit of 2 the third request at once is refused, and it counts neither in
    // active nor in maxActive.
    if (concLimit > 0 && ps->active >= concLimit) {
      ps = nullptr;
    } else {
      ps->active++;
      ps->maxActive = std::max(ps->maxActive, ps->active);
      // Opened by the newcomer, since active may have fallen again before a waiting answer wakes
      // and looks.
      for (GateWait* g : gateWaits[path])
        if (ps->active >= g->n) g->open = true;
    }
  }
  if (ps) lis.notifyAll();  // a held answer may be waiting for this one
  if (!ps) {
    Headers h;
    if (!concRA.empty()) h.emplace_back("Retry-After", concRA);
    return sendSimple(fd, path, concStatus, h, "busy", keep, head);
  }
  // From here on, every way out of the function lowers active again, including failed writes and
  // deliberate drops.
  ActiveGuard guard{mu, *ps, true};

  Plan P;
  {
    std::lock_guard lk(R.mu);
    P.content = R.content;
    P.etag = R.etag;
    P.lastMod = R.lastMod;
    P.ctype = R.ctype;
    P.disp = R.disp;
    P.extra = R.extra;
    P.acceptRanges = R.acceptRanges;
    P.ignoreRanges = R.ignoreRanges;
    P.wrongCR = R.wrongCR;
    P.rawCR = R.rawCR;
    P.unknownTotal = R.unknownTotal;
    P.refuseOpen = R.refuseOpen;
    P.enc = R.enc;
    P.chunked = R.chunked;
    P.noLength = R.noLength;
    P.rate = R.rate;
    // Settings are copied and counters taken down under one lock, so with dropAfter(k, 1) and two
    // requests at once exactly one of them drops. HEAD uses up a queued status but no drop, stall
    // or gate.
    if (!R.statusQueue.empty()) {
      P.status = R.statusQueue.front().first;
      P.retryAfter = R.statusQueue.front().second;
      R.statusQueue.pop_front();
    }
    if (P.status == 0 && R.fixed != 0) {
      P.status = R.fixed;
      P.retryAfter = R.fixedRA;
    }
    if (P.status == 0 && !head) {
      // A fixed drop comes before the random one, which gets its turn only once dropTimes has run
      // down to 0 or when no fixed drop is set.
      if (R.dropK >= 0 && R.dropTimes != 0) {
        P.dropOn = true;
        P.dropK = R.dropK;
        if (R.dropTimes > 0) R.dropTimes--;
      } else if (R.dropP > 0) {
        std::uniform_real_distribution<double> u(0, 1);
        if (u(R.rng) < R.dropP) {
          P.dropOn = true;
          P.dropK = -1;  // position drawn once the body length is known
          P.dropDraw = R.rng();
        }
      }
      if (R.stallTimes != 0) {
        P.stallOn = true;
        P.stallK = R.stallK;
        P.stallD = R.stallD;
        if (R.stallTimes > 0) R.stallTimes--;
      }
      if (R.gateTimes != 0 && R.gateN > 1) {
        P.gateOn = true;
        P.gateN = R.gateN;
        P.gateK = R.gateK;
        if (R.gateTimes > 0) R.gateTimes--;
      }
    }
  }
  // A release() after this point makes the counter differ from gen0, which ends the waits below.
  uint64_t gen0 = R.releaseGen.load();
  auto stall = [&] {
    auto released = [&] { return R.releaseGen.load() != gen0; };
    lis.waitFor(P.stallD, released);
    P.stallOn = false;
  };
  // A gate that never opens (the client never comes with the others) ends
  // after a while, so the test's own checks report it instead of a hang.
  auto gate = [&] {
    // Lives on this stack frame, so it has to be taken out of gateWaits before the function
    // returns, whether the wait succeeded or timed out.
    GateWait g{P.gateN};
    {
      std::lock_guard lk(mu);
      // Enough answers may be active already, and those would not open this gate later. Looking
      // and registering under one lock leaves no gap in which a newcomer could be missed.
      g.open = ps->active >= P.gateN;
      gateWaits[path].push_back(&g);
    }
    auto enough = [&] {
      std::lock_guard lk(mu);
      return g.open || R.releaseGen.load() != gen0;
    };
    lis.waitFor(std::chrono::seconds(30), enough);
    {
      std::lock_guard lk(mu);
      auto& v = gateWaits[path];
      v.erase(std::find(v.begin(), v.end(), &g));
    }
    P.gateOn = false;
  };

  Headers common;
  if (!P.ctype.empty()) common.emplace_back("Content-Type", P.ctype);
  if (!P.etag.empty()) common.emplace_back("ETag", P.etag);
  if (!P.lastMod.empty()) common.emplace_back("Last-Modified", P.lastMod);
  if (!P.disp.empty()) common.emplace_back("Content-Disposition", P.disp);
  if (P.acceptRanges) common.emplace_back("Accept-Ranges", "bytes");
  for (auto& kv : P.extra) common.push_back(kv);

  if (P.status != 0) {
    Headers h;
    if (!P.retryAfter.empty()) h.emplace_back("Retry-After", P.retryAfter);
    h.emplace_back("Content-Type", "text/plain");
    return sendSimple(fd, path, P.status, h, "error", keep, head);
  }

  const int64_t size = P.content.size();
  int64_t first = 0, last = size - 1;
  bool openEnded = false;
  int rk = 0;
  std::string rangeHdr = req.header("Range");
  if (!rangeHdr.empty() && !P.ignoreRanges) rk = parseRange(rangeHdr, size, first, last, openEnded);
  // Only the "a-" form is turned down, even when it could be satisfied; suffix ranges and ranges
  // with both ends are served as usual.
  if (rk != 0 && openEnded && P.refuseOpen) rk = 2;
  if (rk == 2) {
    Headers h = common;
    h.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return sendSimple(fd, path, 416, h, "", keep, head);
  }
  int status = rk == 1 ? 206 : 200;
  // parseRange may have written to first and last before giving up: "bytes=9-5" leaves 9 and 5.
  // The whole content has to be selected again for a 200.
  if (rk != 1) first = 0, last = size - 1;
  int64_t off = first, len = last - first + 1;

  std::string encoded;
  bool useEncoded = P.enc != Encoding::None;
  // The selected bytes are compressed by themselves, and from here total, the drop, stall and gate
  // positions and the rate count compressed bytes. Content-Range still names positions in the
  // plain content.
  if (useEncoded) encoded = compress(P.content.read(off, len), P.enc);
  const int64_t total = useEncoded ? static_cast<int64_t>(encoded.size()) : len;

  Headers h = common;
  if (useEncoded) h.emplace_back("Content-Encoding", P.enc == Encoding::Gzip ? "gzip" : "deflate");
  if (status == 206) {
    std::string cr;
    if (P.wrongCR && !P.rawCR.empty()) {
      cr = P.rawCR;
    } else {
      // Only the header is off: for a request of 100-199 of 1000 bytes it says "bytes
      // 101-199/1000", while the body still starts at byte 100.
      int64_t f = P.wrongCR ? first + 1 : first;
      cr = "bytes " + std::to_string(f) + "-" + std::to_string(last) + "/" +
           (P.unknownTotal ? std::string("*") : std::to_string(size));
    }
    h.emplace_back("Content-Range", cr);
  }
  // With neither a length nor chunks, closing is the only mark of the end. When both settings are
  // on, chunked wins and the connection can stay open.
  bool closeAfter = !keep || (P.noLength && !P.chunked);
  if (P.chunked) h.emplace_back("Transfer-Encoding", "chunked");
  else if (!P.noLength) h.emplace_back("Content-Length", std::to_string(total));
  if (closeAfter) h.emplace_back("Connection", "close");

  if (P.stallOn && P.stallK < 0) stall();
  if (lis.stopping()) return false;
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  for (auto& [k, v] : h) out += k + ": " + v + "\r\n";
  out += "\r\n";
  countStatus(path, status);
  // For HEAD and for an empty body without chunks the headers are the last write, so the answer
  // stops counting as active before them. A stall right after the headers keeps it active, so that
  // a test can see it.
  if (head || (total == 0 && !P.chunked && !(P.stallOn && P.stallK == 0))) guard.done();
  if (!sendAll(fd, out)) return false;
  if (head) return !closeAfter;

  // The remainder lies between 0 and total - 1, so a random drop always cuts the body short. An
  // empty body gives 0, and the next line then turns the drop off.
  if (P.dropOn && P.dropK < 0) P.dropK = total > 0 ? static_cast<int64_t>(P.dropDraw % static_cast<uint64_t>(total)) : 0;
  if (P.dropOn && P.dropK >= total) P.dropOn = false;  // the answer completes first

  const int64_t kPiece = 64 * 1024;
  std::string buf;
  int64_t sent = 0;
  auto t0 = Clock::now();
  for (;;) {
    // Waits come before the stop and drop checks, so an answer that stalls and drops at the same
    // byte stalls first and then closes, and stop() is noticed as soon as a wait ends.
    if (P.stallOn && sent >= P.stallK) stall();
    if (P.gateOn && sent >= P.gateK) gate();
    if (lis.stopping()) return false;
    if (P.dropOn && sent >= P.dropK) return false;
    if (sent >= total) break;
    int64_t n = std::min(kPiece, total - sent);
    // Pieces are cut to end exactly at the next mark. With a stall at 100000 the pieces are 65536
    // and 34464 bytes. The checks above have dealt with every mark already reached, so n stays at
    // least 1.
    if (P.stallOn && P.stallK > sent) n = std::min(n, P.stallK - sent);
    if (P.gateOn && P.gateK > sent) n = std::min(n, P.gateK - sent);
    if (P.dropOn) n = std::min(n, P.dropK - sent);
    if (P.rate > 0) {
      // A piece is at most a twentieth of a second's worth, and at least 1 byte for rates below
      // 20. At 100000 bytes per second a piece is 5000 bytes and the first is due 50 ms after t0.
      // As times count from t0, small delays do not add up, but after a stall the pieces go out
      // unpaced until the schedule is caught up.
      n = std::min(n, std::max<int64_t>(1, P.rate / 20));
      // Pace: the piece may be complete at t0 + (sent + n) / rate.
      auto due = t0 + std::chrono::microseconds((sent + n) * 1000000 / P.rate);
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
      if (wait.count() > 0) lis.waitFor(wait, [] { return false; });
      if (lis.stopping()) return false;
    }
    buf.resize(static_cast<size_t>(n));
    if (useEncoded) std::memcpy(buf.data(), encoded.data() + sent, static_cast<size_t>(n));
    else P.content.fill(off + sent, buf.data(), n);
    if (P.chunked) {
      char hex[32];
      // The size line is hexadecimal: a full piece of 65536 bytes gives "10000". These framing
      // bytes go through sendAll and so stay out of the body byte counts.
      std::snprintf(hex, sizeof hex, "%llx\r\n", static_cast<unsigned long long>(n));
      if (!sendAll(fd, std::string(hex))) return false;
    }
    // Without chunks this piece is the last write. With chunks the closing zero chunk is still to
    // come, so there the count is lowered after the loop.
    if (!P.chunked && sent + n == total && !P.dropOn) guard.done();
    if (!sendBody(fd, path, buf.data(), buf.size())) return false;
    if (P.chunked && !sendAll(fd, "\r\n")) return false;
    sent += n;
  }
  // Does nothing when the count was lowered before the last piece. It is needed for chunked
  // answers and for an empty body that stalled after its headers.
  guard.done();
  if (P.chunked && !sendAll(fd, "0\r\n\r\n")) return false;
  return !closeAfter;
}

HttpTestServer::HttpTestServer() : impl_(std::make_unique<Impl>()) {
  Impl* I = impl_.get();
  // The lambda keeps a plain pointer to the heap-allocated Impl, so the destructor stops the
  // listener before impl_ goes away.
  startErr_ = I->lis.start([I](int fd, int64_t id) { I->serveConn(fd, id); });
  if (startErr_) {
    ADD_FAILURE() << "test server: " << startErr_.message();
    return;
  }
  port_ = I->lis.port();
  // The port is known only once the listener has started. After a failed start base stays empty
  // and port_ stays 0.
  I->base = "http://127.0.0.1:" + std::to_string(port_);
}

HttpTestServer::~HttpTestServer() { stop(); }

void HttpTestServer::stop() { impl_->lis.stop(); }

void HttpTestServer::dropConnections() { impl_->lis.shutdownClients(); }

std::string HttpTestServer::base() const { return impl_->base; }

std::string HttpTestServer::url(std::string_view path) const { return impl_->base + std::string(path); }

Resource& HttpTestServer::add(const std::string& path, Content c) {
  auto r = std::make_shared<Resource>(path);
  r->setContent(std::move(c));
  TcpListener* lis = &impl_->lis;
  {
    std::lock_guard rl(r->impl().mu);
    // Set before the resource enters the map, so no request can meet it without its content or its
    // way to wake stalled senders.
    r->impl().wake = [lis] { lis->notifyAll(); };
  }
  std::lock_guard lk(impl_->mu);
  auto& slot = impl_->res[path];
  // The new resource starts with default settings, while the statistics go on, since they are kept
  // by path and not by resource.
  if (slot) impl_->retired.push_back(slot);
  slot = r;
  return *r;
}

Resource& HttpTestServer::at(const std::string& path) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->res.find(path);
  if (it != impl_->res.end()) return *it->second;
  ADD_FAILURE() << "test server: no resource at " << path;
  // Kept in retired so that the returned reference stays valid and chained setters work. It is not
  // in res, so it is never served and the path still gives 404.
  impl_->retired.push_back(std::make_shared<Resource>(path));
  return *impl_->retired.back();
}

void HttpTestServer::handle(const std::string& path, Handler h) {
  std::lock_guard lk(impl_->mu);
  impl_->handlers[path] = std::move(h);
}

void HttpTestServer::redirect(const std::string& from, const std::string& location, int status) {
  std::lock_guard lk(impl_->mu);
  impl_->redirs[from] = {location, status};
}

ResourceStats HttpTestServer::stats(const std::string& path) const {
  std::lock_guard lk(impl_->mu);
  // find leaves an unknown path without an entry, and the caller gets a copy that later requests
  // do not change.
  auto it = impl_->pathStats.find(path);
  return it == impl_->pathStats.end() ? ResourceStats{} : it->second;
}

ServerStats HttpTestServer::stats() const {
  std::lock_guard lk(impl_->mu);
  return impl_->st;
}

std::optional<Request> HttpTestServer::lastRequest() const {
  std::lock_guard lk(impl_->mu);
  if (impl_->log.empty()) return std::nullopt;
  return impl_->log.back();
}

std::vector<Request> HttpTestServer::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}

void HttpTestServer::resetStats() {
  std::lock_guard lk(impl_->mu);
  // Entries are overwritten in place: erasing them would leave the pointers held by running
  // answers dangling. With two answers in flight, active and maxActive both start again at 2.
  for (auto& [p, s] : impl_->pathStats) {
    int active = s.active;
    s = ResourceStats{};
    s.active = active;  // answers in flight still lower it when they end
    s.maxActive = active;
  }
  impl_->log.clear();
  // Open connections lower this count when they end, so resetting it to 0 would take it below zero
  // later.
  int open = impl_->st.openConnections;
  impl_->st = ServerStats{};
  impl_->st.openConnections = open;
  impl_->st.maxOpenConnections = open;
}

}  // namespace vtl::test
