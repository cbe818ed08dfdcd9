// The download list at scale, measured inside the process: a manager and its
// API server on a temporary data folder, requests handed to the server's
// handler directly (Server::Handle, no socket), so the figures are the
// server's own time. bench/scale.py measures the same over the socket.
//
//   vtl_scale_bench [--downloads N] [--same M] [--polls P]
//
// Adds N downloads (the last M of them with one file name in one folder),
// then times quiet polls (nothing changed), full polls and adds. None of the
// downloads starts: the addresses point at a closed local port.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/api/server.hpp"
#include "internal/base/json.hpp"
#include "internal/manager/manager.hpp"
#include "internal/plat/plat.hpp"

namespace {

using namespace vtl;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Returns the number that follows key on its line of the status file, or 0 when the file or the
// line is missing. The key must include its colon: atol skips blanks but would stop at a leftover
// ":" and give 0.
long rssKiB(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long v = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, key, std::strlen(key)) == 0) v = std::atol(line + std::strlen(key));
  std::fclose(f);
  return v;
}

struct stats {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  // Sorts the samples in place and picks by rank without interpolating: with 50 samples, p 0.5
  // gives index 25 and p 0.99 gives 49 (49.5 cut down). The min keeps p = 1 inside the vector.
  double q(double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
  }
  double median() { return q(0.5); }
  double max() { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
};

}  // namespace

int main(int argc, char** argv) {
  int n = 10000, same = 1000, polls = 200;
  // Arguments are read as name and value pairs; an unknown name is skipped with its value, and a
  // last name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (k == "--downloads") n = v;
    else if (k == "--same") same = v;
    else if (k == "--polls") polls = v;
  }
  // Keeps n - same from going negative: --downloads 500 with the default of 1000 makes all 500
  // share one name and leaves the distinct series empty, which prints as 0.
  same = std::min(same, n);
  plat::limitAllocatorArenas();  // as the program does

  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/vtl-scale-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string root = tmpl;
  std::string dl = root + "/dl";
  std::filesystem::create_directories(dl);

  // Read before the manager exists, so the later difference covers the manager, the server and the
  // list.
  long base = rssKiB("VmRSS:");
  manager::Options mo;
  mo.DataDir = root + "/data";
  mo.NoAutoResume = true;
  auto mm = manager::Manager::NewManager(mo);
  if (!mm) {
    std::fprintf(stderr, "manager: %s\n", mm.error().message().c_str());
    return 1;
  }
  auto m = *mm;
  api::Options ao;
  ao.Manager = m;
  ao.NoWindows = true;
  ao.Notify = [](const std::string&, const std::string&) {};
  ao.Shutdown = [](int) { return base::Error::make("no shutdown here"); };
  ao.Abort = [] { return base::Error(); };
  std::shared_ptr<api::Server> s;
  // Takes the first port from 29100 to 29199 on which a server can be made.
  for (int port = 29100; port < 29200 && !s; ++port) {
    ao.Port = port;
    if (auto made = api::Server::New(ao)) s = *made;
  }
  if (!s) return 1;
  std::string host = "127.0.0.1:" + std::to_string(s->Port());
  std::string token = m->UIToken();

  // Builds one request and stores the handler's time in took. An empty query leaves "since" out.
  // An answer other than 200 is printed but still returned, and its time still counts.
  auto call = [&](const std::string& method, const std::string& path, const std::string& query,
                  const std::string& body, double& took) {
    api::Request r;
    r.method = method;
    r.path = path;
    if (!query.empty()) r.query.emplace("since", query);
    r.query.emplace("cid", "bench");
    r.headers.emplace("Host", host);
    r.headers.emplace("X-VTL-Token", token);
    if (!body.empty()) r.headers.emplace("Content-Type", "application/json");
    r.body = body;
    // The clock starts after the request is built, so filling the maps is not measured.
    auto t0 = Clock::now();
    api::Response res = s->Handle(r);
    took = ms(Clock::now() - t0);
    if (res.status != 200) std::fprintf(stderr, "%s %s: %d %s\n", method.c_str(), path.c_str(), res.status,
                                        res.body.substr(0, 200).c_str());
    return res;
  };
  // The parts are joined without JSON escaping, so url and dl must hold no quote or backslash; the
  // generated addresses and the temporary folder have none.
  auto addBody = [&](const std::string& url) {
    return std::string("{\"url\":\"") + url + "\",\"dir\":\"" + dl + "\",\"start\":false,\"queue\":\"main\"}";
  };

  stats distinct, ofOne;
  double t;
  for (int i = 0; i < n - same; ++i) {
    call("POST", "/api/downloads", "", addBody("http://127.0.0.1:9/f" + std::to_string(i) + ".bin"), t);
    distinct.add(t);
  }
  // The query makes each address different while the file name in the path stays same.bin.
  for (int i = 0; i < same; ++i) {
    call("POST", "/api/downloads", "", addBody("http://127.0.0.1:9/same.bin?i=" + std::to_string(i)), t);
    ofOne.add(t);
  }
  // Read before the first full answer, so that its body and the parsed JSON don't count as memory
  // of the list.
  long rss = rssKiB("VmRSS:");

  // The revision the client knows: the one of a full answer.
  api::Response full = call("GET", "/api/state", "0", "", t);
  std::string rev = std::to_string(base::Json::parse(full.body).value("rev", std::uint64_t{0}));
  stats quiet, whole;
  for (int i = 0; i < polls; ++i) {
    // Nothing is added between the full answer and these polls, so rev stays the client's latest
    // known revision.
    call("GET", "/api/state", rev, "", t);
    quiet.add(t);
  }
  // At least five full polls are timed: 200 polls give 20, while 30 would give 3 and are raised to
  // 5.
  for (int i = 0; i < std::max(5, polls / 10); ++i) {
    call("GET", "/api/state", "0", "", t);
    whole.add(t);
  }
  stats late;
  // These start with n downloads in the list, unlike the distinct series, which started with none.
  // They come after the memory reading and the polls, so they alter neither.
  for (int i = 0; i < 50; ++i) {
    call("POST", "/api/downloads", "", addBody("http://127.0.0.1:9/late" + std::to_string(i) + ".bin"), t);
    late.add(t);
  }

  std::printf("downloads in the list: %d (%d of one name)\n", n, same);
  // The whole growth is divided by n, so the fixed cost of the manager and server is part of the
  // figure per download; it weighs more when n is small.
  std::printf("memory: %.1f MB resident (%.1f MB more than before the manager; %.1f KB per download)\n",
              static_cast<double>(rss) / 1000.0, static_cast<double>(rss - base) / 1000.0,
              static_cast<double>(rss - base) * 1.024 / n);
  std::printf("add, distinct names: median %.3f ms, p99 %.3f ms, max %.3f ms\n", distinct.median(), distinct.q(0.99),
              distinct.max());
  std::printf("add, one name (%d copies): median %.3f ms, p99 %.3f ms, max %.3f ms\n", same, ofOne.median(),
              ofOne.q(0.99), ofOne.max());
  std::printf("add with %d in the list: median %.3f ms, max %.3f ms\n", n, late.median(), late.max());
  std::printf("quiet poll: median %.3f ms, p99 %.3f ms\n", quiet.median(), quiet.q(0.99));
  std::printf("full poll (%zu bytes): median %.3f ms, max %.3f ms\n", full.body.size(), whole.median(), whole.max());

  // The server was built on the manager, so it closes first; the folder goes only after both are
  // closed.
  s->Close();
  s.reset();
  m->Close();
  std::filesystem::remove_all(root);
  return 0;
}
