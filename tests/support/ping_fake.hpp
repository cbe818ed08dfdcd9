// A stand-in for a running copy that only answers "GET /api/ping", on a
// given port (0: any free one) of 127.0.0.1.
#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>

namespace vtl::test {

struct PingFake {
  httplib::Server srv;
  int port = 0;  // 0 when the port could not be taken
  std::thread th;

  PingFake(int wantPort, const std::string& app, const std::string& version) {
    srv.Get("/api/ping", [app, version](const httplib::Request&, httplib::Response& res) {
      res.set_content(nlohmann::json{{"app", app}, {"name", "Vantrel"}, {"version", version}}.dump(),
                      "application/json");
    });
    if (wantPort == 0) port = srv.bind_to_any_port("127.0.0.1");
    else if (srv.bind_to_port("127.0.0.1", wantPort)) port = wantPort;
    if (port > 0) th = std::thread([this] { srv.listen_after_bind(); });
  }
  ~PingFake() {
    // A stop before the serving thread got going would be lost.
    for (int i = 0; th.joinable() && !srv.is_running() && i < 5000; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    srv.stop();
    if (th.joinable()) th.join();
  }
  PingFake(const PingFake&) = delete;
  PingFake& operator=(const PingFake&) = delete;
};

}  // namespace vtl::test
