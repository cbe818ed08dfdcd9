/*
 * Lets a second start find the running copy and pass its command line on over local HTTP. The
 * running copy records its port and secret with writeInstance; talkToRunning reads them back, has
 * provesSecret test the listener, and only then posts requests that carry the secret. Both the
 * test and the posts go through localRequest, which blocks its caller until the answer or the
 * timeout.
 */
#include "cmd/vtl/instance.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "internal/api/server.hpp"
#include "internal/base/json.hpp"
#include "internal/plat/files.hpp"
#include "internal/plat/plat.hpp"

namespace vtl::app {

using base::Error;
using base::Json;
using base::Result;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProduct = "Vantrel";

Error writeWhole(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error::fromErrno("open " + path, errno);
  size_t off = 0;
  // write may take only part of the data: with 60 of 100 bytes written, the next turn starts at
  // offset 60 with 40 left. An interrupted call is simply repeated.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Error::fromErrno("write " + path, e);
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return Error::fromErrno("close " + path, errno);
  return {};
}

Error renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Error::fromErrno("rename " + from, errno);
  return {};
}

struct Sink {
  std::string* out;
  std::size_t max;
};

// Keeps at most max bytes. With max 4096 and 4000 held, a chunk of 500 adds 96 but still returns
// 500, because curl aborts the transfer when the count returned is smaller than the count given.
size_t onData(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  if (s->out->size() < s->max) s->out->append(data, std::min(len, s->max - s->out->size()));
  return len;  // the rest is read and dropped
}

std::string trimmed(const std::string& s) { return plat::trimSpace(s); }

}  // namespace

Error writeInstance(const std::string& dataDir, int port, int pid, const std::string& secret) {
  std::string data = base::dumpJson(Json{{"port", port}, {"pid", pid}, {"secret", secret}});
  std::string path = plat::joinPath(dataDir, kInstanceFile);
  std::string tmp = path + ".tmp";
  if (auto err = writeWhole(tmp, data)) return err;
  // An Error tests true on failure, so this returns once the rename has worked. Renaming within
  // one folder swaps the file in one step, and a reader never sees half a record.
  if (!renamePath(tmp, path)) return {};
  // Second try with the old file out of the way. The result of the removal is ignored because the
  // rename after it reports what still fails.
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return renamePath(tmp, path);
}

Result<Instance> readInstance(const std::string& dataDir) {
  auto text = plat::readFile(plat::joinPath(dataDir, kInstanceFile));
  if (!text) return text.error();
  Json j = base::parseJson(*text);
  if (!j.is_object()) return Error::make("the instance file is not valid");
  Instance in;
  base::readField(j, "port", in.Port);
  base::readField(j, "pid", in.PID);
  base::readField(j, "secret", in.Secret);
  return in;
}

// Only a failed transfer is an Error; an HTTP status such as 404 comes back as an ordinary answer,
// so callers must check status themselves.
Result<LocalAnswer> localRequest(int port, const std::string& method, const std::string& route,
                                 const std::vector<std::string>& headers, const std::string& body,
                                 std::size_t maxBytes) {
  CURL* h = curl_easy_init();
  if (!h) return Error::make("cannot make a local request");
  LocalAnswer ans;
  Sink sink{&ans.body, maxBytes};
  std::string url = "http://127.0.0.1:" + std::to_string(port) + route;
  struct curl_slist* list = nullptr;
  for (const auto& hd : headers) list = curl_slist_append(list, hd.c_str());
  // The empty header stops curl from announcing a larger POST with "Expect: 100-continue" and
  // waiting for a reply before sending the body.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Together with the empty proxy below, this overrides proxy settings from the environment, which
  // could otherwise send the secret off this machine.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 5000L);
  // Keeps curl from using signals for timeouts, which is needed in a program with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // curl keeps only the pointer, so body must outlive the transfer; the explicit size lets it
    // contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &ans.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) return Error::make(method + " " + url + ": " + curl_easy_strerror(rc));
  return ans;
}

// Checks the name alone, without proof of the secret, which is enough for watching a copy go away.
bool ping(int port) {
  if (port <= 0) return false;
  auto r = localRequest(port, "GET", "/api/ping", {}, "", 4096);
  if (!r || r->status != 200) return false;
  Json j = base::parseJson(r->body);
  std::string app;
  if (j.is_object()) base::readField(j, "app", app);
  return app == "vtl";
}

bool provesSecret(int port, const std::string& secret) {
  if (port <= 0 || secret.empty()) return false;
  // A new challenge for each call makes an earlier proof useless, and the expected proof also
  // depends on the port.
  std::string challenge = api::randHex(16);
  auto r = localRequest(port, "GET", "/api/ping", {std::string(api::kChallengeHeader) + ": " + challenge}, "", 4096);
  if (!r || r->status != 200) return false;
  Json j = base::parseJson(r->body);
  std::string app, proof;
  if (j.is_object()) {
    base::readField(j, "app", app);
    base::readField(j, "proof", proof);
  }
  return app == "vtl" && api::tokenEqual(proof, api::instanceProof(secret, port, challenge));
}

int talkToRunning(const std::string& dataDir, const std::vector<std::string>& addresses, bool quit, bool printURL,
                  const TalkOptions& opts) {
  auto wait = base::Context::background();
  Instance in;
  auto end = std::chrono::steady_clock::now() + opts.findFor;
  // The file is read again on each turn because the running copy takes the lock before it writes
  // the record. The time limit is tested after an attempt, so even a findFor of zero gives one
  // try.
  for (;;) {
    // Nothing is sent to a program on the recorded port (it may have taken
    // over a port left behind) until it has proved it knows the secret.
    auto r = readInstance(dataDir);
    if (r && r->Port > 0 && provesSecret(r->Port, r->Secret)) {
      in = *r;
      break;
    }
    if (std::chrono::steady_clock::now() >= end) {
      std::fprintf(stderr, "%s: %s\n", kProduct,
                   "VTL is already running but does not answer. Close it from the tray icon or the task manager "
                   "and try again.");
      return 1;
    }
    wait->sleepFor(opts.retryEvery);
  }

  // Turns each status other than 200 into an Error. It uses in, so it may be called only after the
  // loop above has found the copy.
  auto post = [&](const std::string& route, const Json& body) -> Result<std::string> {
    auto r = localRequest(in.Port, "POST", route, {"Content-Type: application/json", "X-VTL-Instance: " + in.Secret},
                          base::dumpJson(body), 1 << 20);
    if (!r) return r.error();
    if (r->status != 200) return Error::make("HTTP " + std::to_string(r->status) + ": " + trimmed(r->body));
    return r->body;
  };

  if (quit) {
    if (!post("/api/internal/quit", Json::object())) return 1;
    // Waits in two stages: up to 50 pauses of 100 ms for the server to fall silent, then up to 100
    // more for the folder's lock, which is held until the process has finished closing. The lock
    // is taken only as a test and given back at once.
    for (int i = 0; i < 50 && ping(in.Port); ++i) wait->sleepFor(100ms);
    for (int i = 0; i < 100; ++i) {
      auto lock = plat::AcquireSingleInstance(dataDir);
      if (lock.acquired) {
        lock.release();
        break;
      }
      wait->sleepFor(100ms);
    }
    return 0;
  }
  // Addresses given together with this option are not sent to the running copy.
  if (printURL) {
    auto r = post("/api/internal/code", Json{{"route", "main"}});
    if (!r) return 1;
    Json j = base::parseJson(*r);
    std::string url;
    if (j.is_object()) base::readField(j, "url", url);
    std::printf("%s\n", url.c_str());
    std::fflush(stdout);
    return 0;
  }
  if (!addresses.empty()) {
    // Stops at the first failure: if the second of three addresses is refused, the first stays
    // handed over and the third is not sent.
    for (const auto& a : addresses)
      if (!post("/api/internal/add", Json{{"url", a}})) return 1;
    return 0;
  }
  return post("/api/internal/show", Json{{"route", "main"}}) ? 0 : 1;
}

}  // namespace vtl::app
