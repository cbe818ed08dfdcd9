// The FTP source: plain FTP (no TLS) behind the same `source` interface as
// HTTP, so the segmented runner can fetch an "ftp" download in parallel
// ranges. Every `open` logs in on a new control connection, asks for size and
// date, opens a passive data connection (EPSV, else PASV), positions it with
// REST when a range is wanted and hands the data connection back as the body.
// Nothing is re-used between opens: each segment has its own control and data
// connection. A body ends cleanly only when it is whole: a limited one after
// every byte asked for, an open-ended one after the server's 2xx completion
// reply; a 426 or an early close is a retryable error instead.
//
//   auto src = ftpSource::make({.URL = "ftp://host/pub/file.iso"});
//   if (!src) return src.error();                 // "url", fatal
//   auto r = (*src)->open(ctx, from, to);
//   if (r.Err) return r.Err;                      // a srcError (ftpErr, network...)
//   ... r.Body->read(buf, n) ...; r.Body->close();
//
// The data connection always goes to the address the control connection is
// connected to (through a proxy: to the same host name); the host named in a
// PASV answer is never used.
//
// With a proxy chosen for the address (Options.Proxy, the same decision as
// for HTTP), both connections go through it: SOCKS5 or SOCKS4, or an HTTP
// proxy by CONNECT where it allows that; a proxy that cannot carry them is
// an error, never a reason to go direct.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/result.hpp"
#include "internal/model/config.hpp"
#include "internal/net/net.hpp"
#include "internal/source/httpsrc.hpp"

namespace vtl::source {

struct ftpOptions {
  std::chrono::milliseconds DialTimeout{25000};   // control and data connections
  std::chrono::milliseconds ReplyTimeout{45000};  // one whole reply
  std::chrono::milliseconds WriteTimeout{30000};  // one command
  std::chrono::milliseconds QuitTimeout{1000};    // the QUIT written on close
  // Told of every TCP connection before it is made (host as dialled, port).
  std::function<void(const std::string& host, int port)> OnDial{};
  // The proxy for an address ("ftp://host:port/"); unset: always direct.
  std::function<base::Result<net::proxyChoice>(const std::string& url)> Proxy{};
};

struct ftpSourceConfig {
  std::string URL{};
  // The download's own login; used when User is not empty.
  std::string User{};
  std::string Pass{};
  // The site login for a host (the settings' site logins); optional.
  std::function<model::SiteLoginMatch(std::string_view host)> SiteLogin{};
  ftpOptions Options{};
};

// The anonymous login of FTP convention.
inline constexpr std::string_view kAnonymousUser = "anonymous";
inline constexpr std::string_view kAnonymousPass = "guestuser@";

class ftpSource final : public source {
 public:
  // Error: "url", fatal, for an address that is not a usable ftp:// address
  // of a file, or that holds CR, LF or NUL in its path or login.
  static base::Result<std::unique_ptr<ftpSource>> make(ftpSourceConfig c);

  openResult open(const base::Ctx& ctx, std::int64_t from, std::int64_t to) override;

  const std::string& addr() const { return addr_; }  // host:port or [v6]:port
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::string& path() const { return path_; }  // decoded, without ";type="
  const std::string& user() const { return user_; }

 private:
  ftpSource() = default;
  std::string addr_;
  std::string host_;
  int port_ = 21;
  std::string path_;
  std::string user_;
  std::string pass_;
  ftpOptions opts_;
};

// The last line of a reply text without its code and blank, trimmed.
std::string lastLine(std::string_view text);
// A failure reply as a transfer error; Status carries the reply code.
base::Error ftpErr(int code, std::string_view text);

// Reply framing: the code of a line that ends a reply ("123 text" or "123"),
// or -1 for a continuation line.
int ftpFinalCode(std::string_view line);

// "%xx" sequences decoded; malformed ones are kept as written.
std::string ftpPercentDecode(std::string_view s);

// "YYYYMMDDhhmmss[.fff]" (UTC) as an IMF-fixdate; "" when unparsable.
std::string ftpTimeToHTTPDate(std::string_view mdtm);

}  // namespace vtl::source
