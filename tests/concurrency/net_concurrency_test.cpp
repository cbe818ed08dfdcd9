#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "internal/source/httpsrc.hpp"
#include "support/http_server.hpp"
#include "support/layers.hpp"

using namespace vtl::test;
using vtl::base::Context;

// Many connections of many sources over one transport, with transports being
// reset and requests cancelled under them: every completed read must carry
// the right bytes, and nothing may race (this suite also runs under TSan).
TEST(NetConcurrency, ParallelRangesResetsAndCancels) {
  HttpTestServer srv;
  Content c = Resource::pattern(1 << 20, 21);
  srv.add("/f", c);
  netOptions o;
  o.Settings = [] { return proxySettings{"none", "", "", "", ""}; };
  auto net = std::make_shared<netState>(o);

  std::atomic<bool> stop{false};
  std::atomic<int> good{0}, bad{0};
  std::thread resetter([&] {
    while (!stop) {
      net->resetTransport();
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < 12; ++w)
    workers.emplace_back([&, w] {
      httpSource::config cfg;
      cfg.Client = net->newClient();
      cfg.URL = srv.url("/f");
      httpSource src(cfg);
      std::mt19937 rng(static_cast<unsigned>(w));
      // Sizes run from 1 byte for worker 0 to 7701 for worker 11, so bodies are read in very
      // different steps.
      std::vector<char> buf(1 + w * 700);
      for (int k = 0; k < 15; ++k) {
        // The largest start is 978575, whose range ends at 1044111, still inside the 1048576
        // bytes.
        int64_t from = rng() % (c.size() - 70000);
        auto ctx = Context::withCancel(Context::background());
        bool cancelMid = k % 5 == 4;
        auto r = src.open(ctx, from, from + 65536);
        if (r.Err) {
          ++bad;
          continue;
        }
        std::string got;
        bool failed = false;
        for (;;) {
          if (cancelMid && got.size() > 1000) ctx->cancel();
          auto n = r.Body->read(buf.data(), buf.size());
          if (!n) {
            failed = true;
            // A failed read is acceptable only in a round that cancels, and only with the code
            // "canceled".
            if (!cancelMid || ErrorCode(n.error()) != "canceled") ++bad;
            break;
          }
          if (*n == 0) break;
          got.append(buf.data(), *n);
        }
        r.Body->close();
        if (!failed) {
          if (got == c.read(from, 65536)) ++good;
          else ++bad;
        }
      }
    });
  for (auto& t : workers) t.join();
  stop = true;
  resetter.join();
  EXPECT_EQ(bad.load(), 0);
  // Rounds 4, 9 and 14 may be cancelled, which leaves 12 sure reads per worker; a cancelled one
  // may still finish, hence the lower bound.
  EXPECT_GE(good.load(), 12 * 12);
}

// Opens that start together on one source behind a redirect chain: one of
// them walks it, the others wait for its end, and when the end expires the
// next walk is made once more; all of them get the right bytes.
TEST(NetConcurrency, OneWalkOfARedirectChainForOpensThatStartTogether) {
  HttpTestServer srv;
  Content c = Resource::pattern(1 << 20, 22);
  Resource& r = srv.add("/f", c).redirects(3);
  netOptions o;
  o.Settings = [] { return proxySettings{"none", "", "", "", ""}; };
  auto net = std::make_shared<netState>(o);
  httpSource::config cfg;
  cfg.Client = net->newClient();
  cfg.URL = srv.url("/f");
  httpSource src(cfg);
  auto chainRequests = [&] {
    int n = 0;
    for (const auto& q : srv.requests()) n += q.query != "vtlhop=3";
    return n;
  };
  std::atomic<int> good{0};
  auto burst = [&](int round) {
    std::vector<std::thread> ts;
    for (int w = 0; w < 12; ++w)
      ts.emplace_back([&, w] {
        int64_t from = (w * 80000 + round * 1000) % (c.size() - 20000);
        auto res = src.open(Context::background(), from, from + 16384);
        if (res.Err) return;
        std::string got;
        char buf[4096];
        for (;;) {
          auto n = res.Body->read(buf, sizeof buf);
          if (!n || *n == 0) break;
          got.append(buf, *n);
        }
        res.Body->close();
        if (got == c.read(from, 16384)) ++good;
      });
    for (auto& t : ts) t.join();
  };
  burst(0);
  EXPECT_EQ(good.load(), 12);
  EXPECT_EQ(chainRequests(), 3);
  // The end refuses the next request (its link expired): that open walks
  // again, once, and the others that meet it wait for the new end.
  r.statusSequence({403});
  burst(1);
  EXPECT_EQ(good.load(), 24);
  EXPECT_EQ(chainRequests(), 3 + 3);
}
