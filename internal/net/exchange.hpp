// One request and its answer over a connection of the shared pool: the
// easy handle's set-up, the answer's headers, then its body as a stream
// (private to this folder; the client walks redirects over these).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/net/net.hpp"

namespace vtl::net {

// The login one request offers the server.
struct loginOffer {
  std::string User;
  std::string Pass;
  bool BasicAtOnce = false;  // the origin asked for Basic alone before
};

class exchange : public bodyStream {
 public:
  // Configures the handle and starts the request; pooled false forces a new
  // connection.
  virtual base::Error start(const std::string& url, const headerList& headers, const proxyChoice& proxy,
                            const loginOffer& login, const std::string& key, bool pooled) = 0;
  // Waits for the answer's headers (the body stays for read).
  virtual base::Error waitHeaders() = 0;
  virtual int status() const = 0;
  virtual const headerList& headers() const = 0;
  // The server asked for a login, and asked for Digest.
  virtual bool asked() const = 0;
  virtual bool askedDigest() const = 0;
  // It failed only because its pooled connection had gone stale.
  virtual bool failedStale() const = 0;
  // Reads and drops up to limit bytes of the body (a redirect's).
  virtual void drain(std::size_t limit) = 0;
};

// A new exchange over the transport's pool, for the host of the address.
std::unique_ptr<exchange> newExchange(std::shared_ptr<httpTransport> tr, base::Ctx ctx, std::string host);

// Every Content-Length of an answer (headers and comma lists) must be the
// same decimal number: a second, different length or an unreadable one
// leaves the body's end unknown.
base::Error checkLengths(const headerList& h);
// The Content-Length of an answer without Transfer-Encoding; -1 when none
// can be read.
std::int64_t contentLength(const headerList& h);

}  // namespace vtl::net
