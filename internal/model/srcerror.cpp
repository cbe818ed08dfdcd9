/*
 * Turns failures from sockets, libcurl, disk calls and server replies into one record with a short
 * code, a message and flags that steer retries. Low-level failures enter as netError links;
 * classifyNetErr later searches the chain of causes for them and picks the record. Failures
 * already understood go straight through makeSrcErr. Once an error has a record, classification
 * returns it unchanged, so the first verdict stands. ErrorCode gives the code that displayText
 * looks up in its table. Links are not modified once wrapped: changes are made on a copy.
 */
#include "internal/model/srcerror.hpp"

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace vtl::model {

using std::chrono::milliseconds;
using base::Error;

namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::string str(std::string_view s) { return std::string(s); }

// Every netError link of the chain, in order.
template <class F>
const netError* findNet(const Error& err, F pred) {
  // Walks from the outermost link to the root cause, and the first match wins. The pointer
  // returned is borrowed from the chain of err and must not outlive it.
  for (const base::ErrorInfo* p = err.info().get(); p; p = p->cause.get())
    if (auto* n = dynamic_cast<const netError*>(p); n && pred(*n)) return n;
  return nullptr;
}

// Looks at the whole chain, so wrapping an error in further context does not hide its kind.
bool hasKind(const Error& err, netKind k) {
  return findNet(err, [k](const netError& n) { return n.Kind == k; }) != nullptr;
}

}  // namespace

// ---- the record ----

Error toError(srcError rec, const Error& cause) {
  // The record moves into shared storage. msg is overwritten from Msg, so callers only need to set
  // Msg, and any cause already in rec is replaced by the one given.
  auto p = std::make_shared<srcError>(std::move(rec));
  p->msg = p->Msg;
  p->cause = cause.info();
  return Error::fromInfo(std::move(p));
}

// Central constructor for the records built below. Fields a caller does not name keep their
// defaults, so a failure meant to end the retries has to name Fatal itself.
Error makeSrcErr(srcErrFields f) {
  srcError r;
  r.Code = str(f.Code);
  r.Msg = std::move(f.Msg);
  r.Fatal = f.Fatal;
  r.Over = f.Over;
  r.Status = f.Status;
  r.RetryAfter = f.RetryAfter;
  return toError(std::move(r), f.Cause);
}

const srcError* srcOf(const Error& err) { return err.as<srcError>(); }

// False for an error without a record, too: a raw network error has to pass through asSrcErr or
// classifyNetErr before it can count as worth another try.
bool worthRetry(const Error& err) {
  const srcError* s = srcOf(err);
  return s && !s->Fatal;
}

// Zero means either that no wait was given or that the error has no record; the two cannot be told
// apart here.
std::chrono::milliseconds retryAfterOf(const Error& err) {
  const srcError* s = srcOf(err);
  return s ? s->RetryAfter : std::chrono::milliseconds{0};
}

// An empty string stands for an error without a record, not for a code of its own.
std::string ErrorCode(const Error& err) {
  const srcError* s = srcOf(err);
  return s ? s->Code : std::string();
}

Error asSrcErr(const Error& err) {
  if (!err) return {};
  if (srcOf(err)) return err;
  return classifyNetErr(err);
}

Error withFatal(const Error& err, bool fatal) {
  const srcError* s = srcOf(err);
  if (!s || s->Fatal == fatal) return err;
  // Works on a copy because the record is shared with other holders of the same error. The new
  // record takes the cause of the old one rather than err itself, which would put the old record
  // into the chain a second time.
  srcError copy = *s;
  copy.Fatal = fatal;
  return toError(std::move(copy), Error::fromInfo(s->cause));
}

// The tests run in a fixed order and the first hit decides. Cancellation comes first, so a
// transfer stopped on purpose is reported as canceled even when its chain also holds a timeout or
// connect failure. Kinds are preferred; the text tests catch errors that carry no kind. Whatever
// matches nothing ends as a general network problem.
Error classifyNetErr(const Error& err) {
  if (!err) return {};
  if (srcOf(err)) return err;
  if (err.is(base::ErrCancelled) || hasKind(err, netKind::canceled))
    return makeSrcErr({.Code = code::Canceled, .Msg = "canceled", .Cause = err});

  // The reason without method and address when a network link has one.
  std::string text = err.message();
  // The outermost link with a non-empty Text wins. The result feeds the messages and also the
  // substring tests below, so it has to be settled before them.
  if (auto* n = findNet(err, [](const netError& x) { return !x.Text.empty(); })) text = n->Text;

  // This branch and the two after it are Fatal, which makes worthRetry say no: the setup of the
  // server has to change, or the address has to.
  if (hasKind(err, netKind::cert))
    return makeSrcErr({.Code = code::TLS,
                       .Msg = "the server's security certificate is not trusted: " + text,
                       .Fatal = true,
                       .Cause = err});
  if (hasKind(err, netKind::tlsOld))
    return makeSrcErr(
        {.Code = code::TLS,
         .Msg = "the server offers only an outdated TLS version (1.2 or newer is needed): " + text,
         .Fatal = true,
         .Cause = err});
  if (hasKind(err, netKind::notTLS))
    return makeSrcErr({.Code = code::PlainHTTP,
                       .Msg =
                           "the server does not speak TLS at this address: for a plain web server use http:// "
                           "instead of https://",
                       .Fatal = true,
                       .Cause = err});
  if (hasKind(err, netKind::badURL) || contains(text, "unsupported protocol scheme") ||
      contains(text, "no Host in request URL") || contains(text, "invalid URL") ||
      contains(text, "missing protocol scheme"))
    return makeSrcErr({.Code = code::URL, .Msg = "invalid address: " + text, .Fatal = true, .Cause = err});
  // The text test accepts the wording of redirectLimitError, such as "stopped after 10 redirects",
  // on an error without the kind. The ready-made record returned here does not keep err as its
  // cause.
  if (hasKind(err, netKind::redirects) ||
      (contains(text, "stopped after") && contains(text, "redirects")))
    return errTooManyRedirects();
  // Has to stay ahead of the dial test: dialError with ETIMEDOUT gives a link of kind timeout
  // whose Op is "dial", which would otherwise be reported as a failed connect with Over set.
  if (err.is(base::ErrDeadline) || hasKind(err, netKind::timeout) || err.sysErrno() == ETIMEDOUT)
    return makeSrcErr({.Code = code::Timeout, .Msg = "the server did not answer in time", .Cause = err});
  // Fetches the link itself instead of asking hasKind, because the message needs its Host.
  if (auto* n = findNet(err, [](const netError& x) { return x.Kind == netKind::dns; }))
    return makeSrcErr(
        {.Code = code::DNS,
         .Msg = "cannot find the server " + quoteText(n->Host) + " (check the internet connection)",
         .Cause = err});
  // Over is set here as it is in errOverLimit and errFTPBusy, the errors for a server that limits
  // connections.
  if (hasKind(err, netKind::dial) ||
      findNet(err, [](const netError& x) { return x.Op == "dial"; }))
    return makeSrcErr({.Code = code::Network, .Msg = "cannot connect: " + text, .Over = true, .Cause = err});
  // The same event in two wordings: "reset by peer" is the Unix text for a reset connection,
  // "forcibly closed" the Windows one.
  bool over = contains(text, "reset by peer") || contains(text, "forcibly closed");
  return makeSrcErr({.Code = code::Network, .Msg = "connection problem: " + text, .Over = over, .Cause = err});
}

Error classifyNetErr(const Error& err, const base::Context& ctx) {
  if (!err) return {};
  if (const srcError* s = srcOf(err); s) return err;
  // A finished context outranks whatever error the transfer happened to end with, since closing a
  // connection on cancellation can surface as a read failure. A record made earlier still wins
  // over the context.
  if (ctx.done()) {
    if (ctx.err().is(base::ErrDeadline))
      return makeSrcErr({.Code = code::Timeout, .Msg = "the server did not answer in time", .Cause = err});
    // Keeps the error of the context as the cause, so the chain shows the cancellation and not the
    // side effect it had on the transfer.
    return makeSrcErr({.Code = code::Canceled, .Msg = "canceled", .Cause = ctx.err()});
  }
  return classifyNetErr(err);
}

// ---- disk ----

bool isNoSpace(const Error& err) {
  // The errno may sit on any link, so the whole chain is searched.
  for (const base::ErrorInfo* p = err.info().get(); p; p = p->cause.get()) {
    if (p->sysErrno == ENOSPC) return true;
#ifdef EDQUOT
    // A used-up quota counts as a full disk. The guard is there because not every platform defines
    // EDQUOT.
    if (p->sysErrno == EDQUOT) return true;
#endif
#ifdef _WIN32
    // ERROR_HANDLE_DISK_FULL and ERROR_DISK_FULL; on Unix these numbers mean
    // other things (ENOTEMPTY, EHOSTDOWN...), so they only count on Windows.
    if (p->sysErrno == 39 || p->sysErrno == 112) return true;
#endif
  }
  return false;
}

// EMFILE is the limit of this process, ENFILE that of the whole system; both can pass without the
// user doing anything.
bool isFileShortage(const Error& err) {
  for (const base::ErrorInfo* p = err.info().get(); p; p = p->cause.get())
    if (p->sysErrno == EMFILE || p->sysErrno == ENFILE) return true;
  return false;
}

// Chooses the record by errno, which has to be somewhere in the chain of err. A full disk and
// unknown disk failures are Fatal; a shortage of descriptors is the one case that is not.
Error diskErr(std::string_view context, const Error& err) {
  if (isNoSpace(err))
    return makeSrcErr({.Code = code::NoSpace,
                       .Msg = "not enough free disk space (" + str(context) + ")",
                       .Fatal = true,
                       .Cause = err});
  // Retried: descriptors come free as other transfers end.
  if (isFileShortage(err))
    return makeSrcErr({.Code = code::Disk, .Msg = str(context) + ": too many open files", .Cause = err});
  return makeSrcErr(
      {.Code = code::Disk, .Msg = str(context) + ": " + err.message(), .Fatal = true, .Cause = err});
}

// The error is made with an empty context because diskErr puts the context into the message
// itself; giving it twice would repeat it.
Error diskErrno(std::string_view context, int errnum) {
  return diskErr(context, Error::fromErrno("", errnum));
}

// ---- network-layer failures ----

Error makeNetErr(netKind kind, std::string op, std::string host, std::string text, int errnum) {
  // Builds the link all network failures here share. Text keeps the bare reason while msg adds
  // operation and host: "dial", "h:80" and "refused" give the msg "dial h:80: refused". With both
  // op and host empty, msg is Text alone, without a leading colon.
  auto p = std::make_shared<netError>();
  p->Kind = kind;
  p->Op = std::move(op);
  p->Host = std::move(host);
  p->Text = std::move(text);
  p->sysErrno = errnum;
  std::string m = p->Op;
  if (!p->Host.empty()) m += (m.empty() ? "" : " ") + p->Host;
  p->msg = m.empty() ? p->Text : m + ": " + p->Text;
  return Error::fromInfo(std::move(p));
}

namespace {
std::string errnoText(int errnum) { return Error::fromErrno("", errnum).message(); }
}  // namespace

// A connect that ran out of time gets the kind timeout but keeps the Op "dial", so the message
// still tells at which step it failed.
Error dialError(std::string_view addr, int errnum) {
  netKind k = errnum == ETIMEDOUT ? netKind::timeout : netKind::dial;
  return makeNetErr(k, "dial", str(addr), errnoText(errnum), errnum);
}

Error dnsError(std::string_view host, std::string_view reason) {
  return makeNetErr(netKind::dns, "lookup", str(host), str(reason));
}

// EAGAIN counts as a timeout because a blocking socket with a receive or send time limit reports
// the expiry that way.
Error ioError(std::string_view op, int errnum) {
  netKind k = (errnum == ETIMEDOUT || errnum == EAGAIN) ? netKind::timeout : netKind::other;
  return makeNetErr(k, str(op), "", errnoText(errnum), errnum);
}

// For time limits noticed without a system error: no errno is set, so the kind alone leads
// classifyNetErr to the timeout record.
Error netTimeout(std::string_view op) {
  return makeNetErr(netKind::timeout, str(op), "", "i/o timeout");
}

// Maps a libcurl result to a netError link, which classifyNetErr later turns into a record. The
// code picks the kind; detail supplies the text and, for handshake failures, refines the kind.
// Codes without a case of their own stay netKind::other and are judged by their text: "Recv
// failure: Connection reset by peer" ends as a network problem with Over set.
Error curlFailure(int curlCode, std::string_view detail, std::string_view host) {
  auto c = static_cast<CURLcode>(curlCode);
  netKind k = netKind::other;
  std::string op;
  switch (c) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      k = netKind::badURL;
      break;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      k = netKind::dns;
      op = "lookup";
      break;
    case CURLE_COULDNT_CONNECT:
      k = netKind::dial;
      op = "dial";
      break;
    case CURLE_OPERATION_TIMEDOUT:
      k = netKind::timeout;
      break;
    // An unreadable CA file belongs here as well: without it the certificate of the server cannot
    // be verified.
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      k = netKind::cert;
      op = "tls";
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      k = netKind::redirects;
      break;
    // One libcurl code covers many handshake failures, so only the words in detail can separate
    // them. "wrong version number" is typical of a plain HTTP answer to a TLS greeting. With other
    // wording the kind stays other, and the failure is treated as a general network problem that
    // may be retried.
    case CURLE_SSL_CONNECT_ERROR:
      // The handshake's reason, as OpenSSL words it.
      if (contains(detail, "alert protocol version") || contains(detail, "unsupported protocol") ||
          contains(detail, "no protocols available")) {
        k = netKind::tlsOld;
        op = "tls";
      } else if (contains(detail, "wrong version number") || contains(detail, "packet length too long")) {
        k = netKind::notTLS;
        op = "tls";
      }
      break;
    // libcurl gives this code when one of the application's callbacks asks it to stop, so it is no
    // fault of the server.
    case CURLE_ABORTED_BY_CALLBACK:
      k = netKind::canceled;
      break;
    default:  // recv/send errors, partial file, got nothing, TLS handshake, proxy...
      break;
  }
  // With no detail the general text of libcurl steps in, so Text is filled and classifyNetErr has
  // something to show.
  std::string text = detail.empty() ? std::string(curl_easy_strerror(c)) : str(detail);
  auto e = makeNetErr(k, op, str(host), std::move(text));
  // Keep the CURLcode for diagnostics.
  auto p = std::make_shared<netError>(*e.as<netError>());
  p->CurlCode = curlCode;
  return Error::fromInfo(std::move(p));
}

// Leaves op and host empty, so the message is the sentence alone. classifyNetErr replaces it with
// errTooManyRedirects, and the count n no longer appears.
Error redirectLimitError(int n) {
  return makeNetErr(netKind::redirects, "", "", "stopped after " + std::to_string(n) + " redirects");
}

// ---- the table's messages ----

namespace {
std::string d(int v) { return std::to_string(v); }
}  // namespace

Error errCanceled() { return makeSrcErr({.Code = code::Canceled, .Msg = "canceled"}); }
Error errInvalidAddress(std::string_view reason) {
  return makeSrcErr({.Code = code::URL, .Msg = "invalid address: " + str(reason), .Fatal = true});
}
Error errBadAddressChars() {
  return makeSrcErr(
      {.Code = code::URL, .Msg = "the address contains characters that are not allowed", .Fatal = true});
}
// Shares the code "http" with real status errors but has no Status, so a reader of Status cannot
// count on one.
Error errTooManyRedirects() {
  return makeSrcErr({.Code = code::HTTP, .Msg = "too many redirects", .Fatal = true});
}
// Uses the same words as the timeouts in classifyNetErr, so both routes look alike to the user.
Error errNoAnswer() { return makeSrcErr({.Code = code::Timeout, .Msg = "the server did not answer in time"}); }
Error errNoData(int seconds) {
  return makeSrcErr({.Code = code::Timeout, .Msg = "no data received for " + d(seconds) + " seconds"});
}
Error errEndedEarly() { return makeSrcErr({.Code = code::Network, .Msg = "the connection ended early"}); }
Error errInterrupted() { return makeSrcErr({.Code = code::Network, .Msg = "the connection was interrupted"}); }
Error errUnexpectedRedirect(int status) {
  return makeSrcErr({.Code = code::HTTP,
                     .Msg = "unexpected redirect (HTTP " + d(status) + ")",
                     .Fatal = true,
                     .Status = status});
}
Error errRefused(int status) {
  return makeSrcErr(
      {.Code = code::HTTP, .Msg = "request refused (HTTP " + d(status) + ")", .Fatal = true, .Status = status});
}
// Has the same code as errRefused; Fatal is what separates them, so a retry decision has to ask
// worthRetry and not compare ErrorCode.
Error errServer(int status) {
  return makeSrcErr({.Code = code::HTTP, .Msg = "server error (HTTP " + d(status) + ")", .Status = status});
}
Error errAuth(int status) {
  return makeSrcErr({.Code = code::Auth,
                     .Msg = "the server asks for a user name and password (HTTP " + d(status) + ")",
                     .Fatal = true,
                     .Status = status});
}
// A status of 0 or less means no HTTP number is known, and the message then leaves the bracket
// out.
Error errProxyAuth(int status) {
  return makeSrcErr({.Code = code::ProxyAuth,
                     .Msg = status > 0 ? "the proxy asks for a user name and password (HTTP " + d(status) + ")"
                                       : std::string("the proxy asks for a user name and password"),
                     .Fatal = true,
                     .Status = status});
}
Error errProxyLogin() {
  return makeSrcErr(
      {.Code = code::ProxyAuth, .Msg = "the proxy refused the user name or password", .Fatal = true});
}
Error errProxyRefused(std::string_view why) {
  return makeSrcErr({.Code = code::Proxy,
                     .Msg = "the proxy does not let this connection through: " + str(why),
                     .Fatal = true});
}
// Filed under Gone and not Auth, so the display text speaks of an expired link instead of asking
// for a password. Fatal and Over are both set: worthRetry says no, yet the record still carries
// the hint about the connection limit.
Error errForbidden() {
  return makeSrcErr({.Code = code::Gone,
                     .Msg = "access denied or link expired (HTTP 403)",
                     .Fatal = true,
                     .Over = true,
                     .Status = 403});
}
Error errNotFound(int status) {
  return makeSrcErr({.Code = code::Gone,
                     .Msg = "file not found on the server (HTTP " + d(status) + ")",
                     .Fatal = true,
                     .Status = status});
}
// Status 416 means the requested range starts past the end of the file, which for a resume means
// the server now holds less than is already on disk.
Error errShorter() {
  return makeSrcErr({.Code = code::Changed,
                     .Msg = "the file on the server is shorter than before (HTTP 416)",
                     .Fatal = true,
                     .Status = 416});
}
// errShorter and errPartMismatch use this code too, so the three share one display text and differ
// only in Msg.
Error errChanged(std::string_view what) {
  return makeSrcErr(
      {.Code = code::Changed, .Msg = "the file on the server has changed (" + str(what) + ")", .Fatal = true});
}
// Not Fatal, unlike most disk failures here; the reason is both quoted in the message and kept as
// the cause.
Error errUnsaved(const Error& why) {
  return makeSrcErr(
      {.Code = code::Unsaved, .Msg = "the change could not be saved: " + why.message(), .Cause = why});
}
// The shift by 20 divides by 1048576 and rounds down: 524288000 bytes show as 500 MB, and a limit
// below one such unit would show as 0.
Error errTooLarge(std::int64_t limitBytes) {
  return makeSrcErr({.Code = code::TooLarge,
                     .Msg = "the file of unknown size passed the " + std::to_string(limitBytes >> 20) +
                            " MB a download of unknown size may take (setting unknownSizeMaxMB)",
                     .Fatal = true});
}
Error errPartMismatch() {
  return makeSrcErr({.Code = code::Changed,
                     .Msg = "the file on the server has changed (the downloaded part no longer matches)",
                     .Fatal = true});
}
// Passes the waiting time on for retryAfterOf to read. Over is set and Fatal is not, so the
// transfer may go on later.
Error errOverLimit(int status, milliseconds retryAfter) {
  return makeSrcErr({.Code = code::OverLimit,
                     .Msg = "server is busy or limits connections (HTTP " + d(status) + ")",
                     .Over = true,
                     .Status = status,
                     .RetryAfter = retryAfter});
}
// raw comes from the server, so quoteText escapes its control characters before it enters a
// message. A wrong range may be retried, while errCompressedRanges is Fatal.
Error errWrongRange(std::string_view raw) {
  return makeSrcErr(
      {.Code = code::Proto, .Msg = "server sent a wrong range (" + quoteText(raw) + ")", .Status = 206});
}
Error errCompressedRanges() {
  return makeSrcErr(
      {.Code = code::Proto, .Msg = "server compresses ranges: cannot resume", .Fatal = true, .Status = 206});
}
Error errBadGzip(const Error& why) {
  return makeSrcErr({.Code = code::Proto, .Msg = "bad gzip stream: " + why.message(), .Cause = why});
}
Error errUnsupportedEncoding(std::string_view enc) {
  return makeSrcErr(
      {.Code = code::Proto, .Msg = "unsupported content encoding " + quoteText(enc), .Fatal = true});
}
// Carries the same code as errEndedEarly but is Fatal: each new start would lose the data again.
// The wording follows the count, "1 time" against "2 times".
Error errKeepsCutting(int n) {
  return makeSrcErr(
      {.Code = code::Network,
       .Msg = "the server keeps cutting the connection, and this file cannot be resumed (started over " + d(n) +
              (n == 1 ? " time)" : " times)"),
       .Fatal = true});
}
Error errIgnoredResume() {
  return makeSrcErr({.Code = code::Proto, .Msg = "the server ignored the resume request", .Over = true});
}
// Uses the code for disk trouble; errFolder has its own code, whose display text tells the user to
// choose another folder.
Error errCreateFolder(std::string_view dir, const Error& why) {
  return makeSrcErr({.Code = code::Disk,
                     .Msg = "cannot create the folder " + str(dir) + ": " + why.message(),
                     .Fatal = true,
                     .Cause = why});
}
Error errDiskShorter() {
  return makeSrcErr({.Code = code::Disk, .Msg = "the file on disk is shorter than expected", .Fatal = true});
}
Error errPartGone(std::string_view path) {
  return makeSrcErr(
      {.Code = code::Disk, .Msg = "the part file was deleted while downloading: " + str(path), .Fatal = true});
}
Error errFolderGone(std::string_view dir) {
  return makeSrcErr({.Code = code::Disk,
                     .Msg = "the download folder was deleted while downloading: " + str(dir),
                     .Fatal = true});
}
Error errPartReplaced(std::string_view path) {
  return makeSrcErr(
      {.Code = code::Disk, .Msg = "the part file was replaced by another file: " + str(path), .Fatal = true});
}
// have is the size found and need the size expected, in bytes: 100 and 400 give "(100 of 400
// bytes)".
Error errPartCut(std::int64_t have, std::int64_t need, std::string_view path) {
  return makeSrcErr({.Code = code::Disk,
                     .Msg = "the part file was cut short while downloading (" + std::to_string(have) + " of " +
                            std::to_string(need) + " bytes): " + str(path),
                     .Fatal = true});
}
// Made from a comparison of sizes, not from a failed write, so no errno is attached and isNoSpace
// does not recognise it. Compare ErrorCode with code::NoSpace to catch both forms.
Error errNeedSpace(std::int64_t need, std::int64_t avail) {
  return makeSrcErr({.Code = code::NoSpace,
                     .Msg = "not enough free disk space: need " + std::to_string(need) + " bytes, " +
                            std::to_string(avail) + " available",
                     .Fatal = true});
}
Error errFolder(std::string_view dir, const Error& why) {
  return makeSrcErr({.Code = code::Folder,
                     .Msg = "the folder " + str(dir) + " cannot be used: " + why.message(),
                     .Fatal = true,
                     .Cause = why});
}
Error errChecksum(std::string_view expected, std::string_view got) {
  return makeSrcErr({.Code = code::Checksum,
                     .Msg = "checksum mismatch: expected " + str(expected) + ", got " + str(got),
                     .Fatal = true});
}
// Not Fatal, so worthRetry accepts it even though its code is the internal one.
Error errStoppedEarly() {
  return makeSrcErr({.Code = code::Internal, .Msg = "download stopped before the end"});
}
// The line of the server is put into the message as it came, here and in the FTP errors below.
// This one may be retried; a refused login, denied access or a missing file may not.
Error errFTPTrouble(std::string_view line) {
  return makeSrcErr({.Code = code::Network, .Msg = "the FTP server is having trouble: " + str(line)});
}
Error errFTPLogin(std::string_view line) {
  return makeSrcErr(
      {.Code = code::Auth, .Msg = "the FTP server refused the login: " + str(line), .Fatal = true});
}
Error errFTPDenied(std::string_view line) {
  return makeSrcErr(
      {.Code = code::Auth, .Msg = "the FTP server denies access to this file: " + str(line), .Fatal = true});
}
Error errFTPNotFound(std::string_view line) {
  return makeSrcErr(
      {.Code = code::Gone, .Msg = "the file is not on the FTP server: " + str(line), .Fatal = true});
}
// The FTP counterpart of errOverLimit: same code and Over flag, but without a status or a waiting
// time.
Error errFTPBusy(std::string_view line) {
  return makeSrcErr(
      {.Code = code::OverLimit, .Msg = "the FTP server refuses more connections: " + str(line), .Over = true});
}
// Status holds the FTP reply code here, not an HTTP status, so code that reads Status has to look
// at the error code as well.
Error errFTPUnexpected(int replyCode, std::string_view text) {
  return makeSrcErr({.Code = code::Proto,
                     .Msg = "unexpected answer of the FTP server (" + d(replyCode) + "): " + str(text),
                     .Fatal = true,
                     .Status = replyCode});
}
Error errFTPBadAddress() {
  return makeSrcErr({.Code = code::Proto, .Msg = "the FTP server sent an unreadable address", .Fatal = true});
}

// ---- quoting ----

namespace {
// Length of the valid UTF-8 sequence starting at s[i], 0 when invalid.
size_t utf8Len(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  // Checked before the loop reads ahead, so a sequence cut off by the end of the text is refused:
  // for E2 82 at the end n is 3, only two bytes remain, and quoteText writes \xe2\x82.
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return n;
}
}  // namespace

// Makes text from outside fit for a one-line message: quotes, backslashes and control characters
// are escaped, while accented letters and other scripts stay readable. Every branch moves i
// forward, and the continue inside the switch goes on with the loop, so an escaped character is
// not added again below.
std::string quoteText(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\a': out += "\\a"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\v': out += "\\v"; ++i; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 0x80) {
      if (size_t n = utf8Len(s, i)) {
        out.append(s.substr(i, n));
        i += n;
        continue;
      }
    }
    char buf[8];
    // c is unsigned, so it prints as exactly two hex digits; backslash, x, two digits and the
    // closing NUL take 5 of the 8 bytes.
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    out += buf;
    ++i;
  }
  out += '"';
  return out;
}

// ---- display texts ----

const std::vector<codeText>& errorCodes() {
  // Built once, on the first call, and kept until the program ends, so the reference stays valid.
  // Each row is code, English, Vietnamese. A new code needs a row here, or displayText finds
  // nothing for it.
  static const std::vector<codeText> table = {
      {"network", "Network connection lost, or the server cannot be reached",
       "Mất kết nối mạng hoặc không vào được máy chủ"},
      {"timeout", "The server is not responding", "Máy chủ không phản hồi"},
      {"dns", "Server not found (check the network connection)",
       "Không tìm thấy máy chủ (kiểm tra kết nối mạng)"},
      {"tls", "The site’s security certificate or TLS version is not accepted",
       "Chứng chỉ bảo mật hoặc phiên bản TLS của trang không được chấp nhận"},
      {"plainhttp", "The server does not use a secure connection at this address; try it with http:// instead of https://",
       "Máy chủ không dùng kết nối bảo mật ở địa chỉ này; hãy thử với http:// thay cho https://"},
      {"http", "The server refused the request", "Máy chủ từ chối yêu cầu"},
      {"auth", "The site needs a user name and password", "Trang yêu cầu tên đăng nhập và mật khẩu"},
      {"gone", "The file is no longer on the server, or the link has expired",
       "Không còn tệp trên máy chủ hoặc đường dẫn đã hết hạn"},
      {"changed", "The file on the server changed after the download started",
       "Tệp trên máy chủ đã thay đổi so với lúc bắt đầu tải"},
      {"disk", "Cannot write the file to disk", "Không ghi được tệp vào ổ cứng"},
      {"nospace", "Not enough free disk space", "Ổ cứng không đủ chỗ trống"},
      {"folder",
       "This folder cannot be used: the drive is not there, or writing to it is not allowed. "
       "Choose another folder.",
       "Không dùng được thư mục này: ổ đĩa không có, hoặc không được phép ghi vào đó. Hãy chọn "
       "thư mục khác."},
      {"checksum", "The downloaded file does not match its checksum",
       "Tệp tải về không khớp mã kiểm tra"},
      {"url", "The address is not valid", "Địa chỉ không hợp lệ"},
      {"tool", "A video component failed or is missing (Options → Video)",
       "Thành phần tải video báo lỗi hoặc còn thiếu (Tùy chọn → Video)"},
      {"proto", "The server sent data that does not follow the standard",
       "Máy chủ trả dữ liệu không đúng chuẩn"},
      {"overlimit", "The server is busy or limits the number of connections",
       "Máy chủ đang bận hoặc giới hạn số kết nối"},
      {"internal", "Something went wrong", "Đã xảy ra lỗi"},
      {"live", "Recording live streams is not supported yet",
       "Chưa hỗ trợ ghi luồng phát trực tiếp"},
      {"drm", "This video is copy-protected (DRM) and cannot be downloaded",
       "Video được bảo vệ bản quyền (DRM) nên không tải được"},
      {"format",
       "The chosen quality is no longer offered for this video; get the information again and "
       "choose once more",
       "Chất lượng đã chọn không còn cho video này; hãy lấy lại thông tin và chọn lại"},
      {"needffmpeg",
       "This video comes as separate picture and sound: ffmpeg is needed to join them into one "
       "file",
       "Video này có hình và tiếng tách riêng: cần ffmpeg để ghép thành một tệp"},
      {"geo", "This video is blocked in your country", "Video này bị chặn ở quốc gia của bạn"},
      {"botcheck",
       "The video site wants a sign-in to prove you are not a robot; try again later or on "
       "another network",
       "Trang video đòi đăng nhập để xác nhận không phải robot; hãy thử lại sau hoặc đổi mạng"},
      {"site",
       "The video site refused, or changed how it plays video; install and update the components "
       "(Options → Video), then try again",
       "Trang video từ chối hoặc đã đổi cách phát; hãy cài đủ và cập nhật các thành phần (Tùy "
       "chọn → Video) rồi thử lại"},
      {"proxyauth", "The proxy asks for a user name and password, or refused the ones given (Options → Proxy)", "Máy chủ proxy yêu cầu tên đăng nhập và mật khẩu, hoặc không nhận tên và mật khẩu đã nhập (Tùy chọn → Proxy)"},
      {"proxy", "The proxy does not let this download through; VTL does not go around it (Options → Proxy)", "Máy chủ proxy không cho lượt tải này đi qua; VTL không đi vòng qua nó (Tùy chọn → Proxy)"},
      {"metadata",
       "The file list of this magnet link did not arrive: no peer that has it could be reached in time",
       "Không nhận được danh sách tệp của liên kết magnet: không kết nối kịp tới máy nào có nó"},
      {"torrent", "This is not a valid .torrent file", "Đây không phải là tệp .torrent hợp lệ"},
      {"unsaved",
       "This could not be saved: the drive of the data folder is full or cannot be written",
       "Không lưu được: ổ đĩa chứa thư mục dữ liệu đã đầy hoặc không ghi được"},
      {"toolarge",
       "The server sent more data than a download of unknown size may take",
       "Máy chủ gửi nhiều dữ liệu hơn mức cho phép với tệp không rõ kích thước"},
  };
  return table;
}

// The language has to be exactly "vi" for Vietnamese; anything else, "vi-VN" and an empty string
// included, gives English. An unknown code returns an empty view, so the caller needs a fallback
// such as the message of the error.
std::string_view displayText(std::string_view c, std::string_view lang) {
  for (const auto& t : errorCodes())
    if (t.Code == c) return lang == "vi" ? t.Vi : t.En;
  return {};
}

}  // namespace vtl::model
