// Transfer errors: every failure of a transfer (network, server answer, disk,
// content check, external tool) ends up as one `srcError` carried inside a
// `base::Error`. The code is short and stable (the interface translates it),
// `Msg` is the English detail line, `Fatal` stops retrying, `Over` hints that
// the server limits connections.
//
//   base::Error e = errServer(502);           // one of the table
//   base::Error f = makeSrcErr({.Code = code::Disk, .Msg = "...", .Fatal = true, .Cause = why});
//   const srcError* se = srcOf(e);            // find one anywhere in the chain
//   base::Error c = asSrcErr(someNetFailure); // classify anything
//   if (auto* s = srcOf(c); s && s->Fatal) ...
//
// Network-layer failures are described by `netError` links (made by the
// helpers below or by `curlFailure`) so that `classifyNetErr` can sort them
// without parsing texts; plain texts are still classified by their wording.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace vtl::model {

// The codes of the table (see `errorCodes` for display texts).
namespace code {
inline constexpr std::string_view Canceled = "canceled";
inline constexpr std::string_view URL = "url";
inline constexpr std::string_view TLS = "tls";
inline constexpr std::string_view PlainHTTP = "plainhttp";
inline constexpr std::string_view DNS = "dns";
inline constexpr std::string_view Network = "network";
inline constexpr std::string_view Timeout = "timeout";
inline constexpr std::string_view HTTP = "http";
inline constexpr std::string_view Auth = "auth";
inline constexpr std::string_view Gone = "gone";
inline constexpr std::string_view Changed = "changed";
inline constexpr std::string_view OverLimit = "overlimit";
inline constexpr std::string_view Proto = "proto";
inline constexpr std::string_view Disk = "disk";
inline constexpr std::string_view NoSpace = "nospace";
inline constexpr std::string_view Folder = "folder";
inline constexpr std::string_view Checksum = "checksum";
inline constexpr std::string_view Internal = "internal";
inline constexpr std::string_view Tool = "tool";
inline constexpr std::string_view NeedFFmpeg = "needffmpeg";
inline constexpr std::string_view DRM = "drm";
inline constexpr std::string_view Live = "live";
inline constexpr std::string_view Format = "format";
inline constexpr std::string_view Geo = "geo";
inline constexpr std::string_view BotCheck = "botcheck";
inline constexpr std::string_view Site = "site";
inline constexpr std::string_view ProxyAuth = "proxyauth";
inline constexpr std::string_view Proxy = "proxy";
// Torrents: a magnet link whose file list did not come in time, and a
// .torrent file that cannot be read.
inline constexpr std::string_view Metadata = "metadata";
inline constexpr std::string_view Torrent = "torrent";
// Not transfer errors: an action whose change could not be saved, and a
// download of unknown size that grew past what it may take.
inline constexpr std::string_view Unsaved = "unsaved";
inline constexpr std::string_view TooLarge = "toolarge";
}  // namespace code

// The transfer error record. `msg` (of ErrorInfo) always equals `Msg`, so the
// error's text is the message.
struct srcError : base::ErrorInfo {
  std::string Code;
  std::string Msg;
  bool Fatal = false;
  bool Over = false;
  int Status = 0;                            // HTTP status / FTP reply, diagnostics only
  std::chrono::milliseconds RetryAfter{0};   // least wait before the next attempt
};

// What a new transfer error holds: the fields of srcError and the error it
// wraps. Filled by name where it is built; what is left out keeps the
// default below.
struct srcErrFields {
  std::string_view Code;  // one of `code`, copied
  std::string Msg;
  bool Fatal = false;
  bool Over = false;
  int Status = 0;
  std::chrono::milliseconds RetryAfter{0};
  base::Error Cause{};  // optional; stays reachable for `is` checks
};
// Builds an error whose head is a srcError.
base::Error makeSrcErr(srcErrFields f);
// The same from a filled record (Msg is copied into the text).
base::Error toError(srcError rec, const base::Error& cause = {});

// The first srcError of the chain, or null.
const srcError* srcOf(const base::Error& err);
// Whether another attempt may help: false for a fatal record, and for an
// error that carries no record at all (nothing says it would clear up).
bool worthRetry(const base::Error& err);
// The least wait the error's record asks before the next attempt; 0 without one.
std::chrono::milliseconds retryAfterOf(const base::Error& err);
// `Code` of the srcError in the chain; empty for none.
std::string ErrorCode(const base::Error& err);
// Empty for no error; the chain itself when it holds a srcError; otherwise
// `classifyNetErr`. The result (when not empty) always has `srcOf` != null.
base::Error asSrcErr(const base::Error& err);
// Sorts a network-layer failure into a code (see the rules in srcerror.cpp).
base::Error classifyNetErr(const base::Error& err);
// The same, first treating a done context: an explicit cancel gives
// "canceled", a passed deadline "timeout".
base::Error classifyNetErr(const base::Error& err, const base::Context& ctx);
// The same record with Fatal set to `fatal` (other fields kept).
base::Error withFatal(const base::Error& err, bool fatal);

// True for "volume full" system errors (ENOSPC, EDQUOT).
bool isNoSpace(const base::Error& err);
// True when the process or the system has run out of open files (EMFILE,
// ENFILE): a passing shortage, never a fault of the disk or the folder.
bool isFileShortage(const base::Error& err);
// A failed file operation: "nospace" (fatal, "not enough free disk space (%s)"),
// "disk" not fatal for a shortage of open files ("%s: too many open files"),
// or "disk" (fatal, "%s: %v").
base::Error diskErr(std::string_view context, const base::Error& err);
// Convenience for a failed system call: diskErr(context, errno text).
base::Error diskErrno(std::string_view context, int errnum);

// ---- network-layer failures (inputs of classifyNetErr) ----

enum class netKind {
  other,      // generic connection problem
  dial,       // could not connect (refused, unreachable)
  dns,        // name lookup failed; Host names it
  timeout,    // a network time-out
  cert,       // certificate not trusted / host name mismatch
  tlsOld,     // the server offers no TLS version we accept (1.2 and newer)
  notTLS,     // the answer to the TLS handshake is no TLS (a plain server)
  badURL,     // the address cannot be used
  redirects,  // redirect limit reached
  canceled,   // aborted on purpose
};

struct netError : base::ErrorInfo {
  netKind Kind = netKind::other;
  std::string Op;    // "dial", "read", "write", "lookup", "tls", ... (may be empty)
  std::string Host;  // the name looked up / connected to
  std::string Text;  // the underlying reason without method and address
  int CurlCode = 0;  // CURLcode when the failure came from libcurl, else 0
};

base::Error makeNetErr(netKind kind, std::string op, std::string host, std::string text,
                       int errnum = 0);
// A failed TCP connect to addr (host:port): kind dial, or timeout for ETIMEDOUT.
base::Error dialError(std::string_view addr, int errnum);
// A failed name lookup of host.
base::Error dnsError(std::string_view host, std::string_view reason);
// A failed read/write on a connection ("read", "write"); ETIMEDOUT/EAGAIN
// under a deadline are time-outs.
base::Error ioError(std::string_view op, int errnum);
// A network time-out (for poll deadlines of plain sockets).
base::Error netTimeout(std::string_view op);
// A libcurl failure: code is the CURLcode, detail the CURLOPT_ERRORBUFFER
// text (may be empty), host the request's host. Sorted into a netKind.
base::Error curlFailure(int curlCode, std::string_view detail, std::string_view host);
// The redirect limit text ("stopped after N redirects").
base::Error redirectLimitError(int n);

// ---- constructors of the table's messages ----

base::Error errCanceled();
base::Error errInvalidAddress(std::string_view reason);        // url, fatal
base::Error errBadAddressChars();                              // url, fatal (FTP)
base::Error errTooManyRedirects();                             // http, fatal
base::Error errNoAnswer();                                     // timeout "the server did not answer in time"
base::Error errNoData(int seconds);                            // timeout "no data received for %d seconds"
base::Error errEndedEarly();                                   // network "the connection ended early"
base::Error errInterrupted();                                  // network "the connection was interrupted"
// network, fatal: a file without ranges lost its bytes to cuts n times.
base::Error errKeepsCutting(int n);
base::Error errUnexpectedRedirect(int status);                 // http, fatal
base::Error errRefused(int status);                            // http, fatal "request refused (HTTP %d)"
base::Error errServer(int status);                             // http, not fatal
base::Error errAuth(int status);                               // auth, fatal
// The proxy, not the server, wants a login (407, or a SOCKS5 proxy that
// takes no other method) / refused the one given; proxyauth, fatal.
base::Error errProxyAuth(int status);                          // status 0: no HTTP status
base::Error errProxyLogin();                                   // "the proxy refused the user name or password"
// The proxy does not carry this connection (a CONNECT refused, a protocol
// it cannot take); proxy, fatal. Never a silent way around it.
base::Error errProxyRefused(std::string_view why);
base::Error errForbidden();                                    // gone, fatal, Over (HTTP 403)
base::Error errNotFound(int status);                           // gone, fatal
base::Error errShorter();                                      // changed, fatal (HTTP 416)
base::Error errChanged(std::string_view what);                 // changed "(different size|different version)"
base::Error errPartMismatch();                                 // changed, downloaded part no longer matches
base::Error errOverLimit(int status, std::chrono::milliseconds retryAfter);  // overlimit, Over
base::Error errWrongRange(std::string_view raw);               // proto, not fatal
base::Error errCompressedRanges();                             // proto, fatal
base::Error errBadGzip(const base::Error& why);                // proto, not fatal
base::Error errUnsupportedEncoding(std::string_view enc);      // proto, fatal
base::Error errIgnoredResume();                                // proto, not fatal, Over
base::Error errCreateFolder(std::string_view dir, const base::Error& why);  // disk
base::Error errDiskShorter();                                  // disk
// The part file of a run was taken away or changed under it (disk, fatal).
base::Error errPartGone(std::string_view path);                // deleted
base::Error errFolderGone(std::string_view dir);               // its folder deleted
base::Error errPartReplaced(std::string_view path);            // another file in its place
base::Error errPartCut(std::int64_t have, std::int64_t need, std::string_view path);  // cut short
base::Error errNeedSpace(std::int64_t need, std::int64_t avail);  // nospace
base::Error errFolder(std::string_view dir, const base::Error& why);  // folder
base::Error errChecksum(std::string_view expected, std::string_view got);  // checksum
base::Error errStoppedEarly();                                 // internal, not fatal
// The change of an action is not on disk (the write's error as the reason).
base::Error errUnsaved(const base::Error& why);                // unsaved, not fatal
// A download of unknown size reached the most it may write (toolarge, fatal).
base::Error errTooLarge(std::int64_t limitBytes);
// FTP replies; `line` is the reply's last line.
base::Error errFTPTrouble(std::string_view line);              // network, not fatal
base::Error errFTPLogin(std::string_view line);                // auth, fatal
base::Error errFTPDenied(std::string_view line);               // auth, fatal
base::Error errFTPNotFound(std::string_view line);             // gone, fatal
base::Error errFTPBusy(std::string_view line);                 // overlimit, not fatal, Over
base::Error errFTPUnexpected(int replyCode, std::string_view text);  // proto, fatal
base::Error errFTPBadAddress();                                // proto, fatal

// Text in double quotes with special characters escaped (the "%q" form).
std::string quoteText(std::string_view s);

// Display texts of the codes, English and Vietnamese.
struct codeText {
  std::string_view Code;
  std::string_view En;
  std::string_view Vi;
};
const std::vector<codeText>& errorCodes();
// The text for code in lang ("vi" or anything else for English); empty when
// the code has no text of its own.
std::string_view displayText(std::string_view code, std::string_view lang);

}  // namespace vtl::model
