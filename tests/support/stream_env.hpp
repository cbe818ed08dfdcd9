// A real manager and its local server, serving on a port of their own, for
// tests that read a download's stream address the way a player does. The
// manager can be closed and opened again on the same data folder.
#pragma once

#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <future>
#include <memory>
#include <string>

#include "internal/api/server.hpp"
#include "support/api_env.hpp"
#include "support/manager_fixture.hpp"

namespace vtl::test {

struct StreamEnv {
  ManagerFixture f;
  std::shared_ptr<api::Server> s;
  std::future<base::Error> served;
  std::chrono::milliseconds wait{20000};  // api::Options::StreamWait

  // Opens the manager (retries as given) and its server.
  bool open(int maxRetries = 3) {
    if (!f.open(false, maxRetries)) return false;
    api::Options o;
    o.Manager = f.m;
    o.NoWindows = true;
    o.StreamWait = wait;
    o.Shutdown = [](int) { return base::Error::make("no shutdown in tests"); };
    o.Abort = [] { return base::Error(); };
    o.Notify = [](const plat::Notification&) {};
    for (int i = 0; i < 5 && !s; ++i) {
      o.Port = freePort();
      if (auto made = api::Server::New(o)) s = *made;
    }
    if (!s) return false;
    served = std::async(std::launch::async, [srv = s] { return srv->Serve(); });
    return true;
  }
  void close() {
    if (s) s->Close();
    if (served.valid()) served.wait();
    s.reset();
    f.close();
  }
  ~StreamEnv() { close(); }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", s->Port());
    c.set_connection_timeout(5, 0);
    c.set_read_timeout(60, 0);
    return c;
  }
  // The detail answer of a download through the API.
  nlohmann::json detail(const std::string& id) {
    auto c = client();
    auto r = c.Get("/api/downloads/" + id, httplib::Headers{{"X-VTL-Token", f.m->UIToken()}});
    if (!r || r->status != 200) return nullptr;
    return nlohmann::json::parse(r->body, nullptr, false);
  }
  // The path part of a download's stream address.
  std::string streamPath(const std::string& id) {
    std::string url = detail(id).value("streamUrl", "");
    std::string base = "http://127.0.0.1:" + std::to_string(s->Port());
    EXPECT_EQ(url.rfind(base + "/stream/", 0), 0u) << url;
    return url.substr(base.size());
  }
};

}  // namespace vtl::test
