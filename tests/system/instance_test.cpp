// The real program handing its command line to the running copy: window
// addresses, addresses, showing, quitting, and a copy that does not answer.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "internal/plat/plat.hpp"
#include "cmd/vtl/instance.hpp"
#include "support/vtl_home.hpp"

using namespace vtl::test;
using namespace std::chrono_literals;
using nlohmann::json;

TEST(Instance, SecondStartsHandOverToTheRunningCopy) {
  VtlHome h;
  Child first(VTL_BINARY, h.argsOnPort({}), h.env(), h.root.path());
  std::string base = "http://127.0.0.1:" + std::to_string(h.port);
  ASSERT_TRUE(h.logHas("listening on " + base + ", data in " + h.data)) << first.err() << h.log();

  // The instance file tells where the running copy listens.
  std::string file = h.data + "/instance.json";
  ASSERT_TRUE(eventually([&] { return exists(file); }));
  json inst = json::parse(slurp(file));
  EXPECT_EQ(inst["port"], h.port);
  EXPECT_EQ(inst["pid"], first.pid());
  std::string secret = inst["secret"];
  EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{48}")));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A window address from a second start, exchanged for the interface token.
  std::string out, err;
  ASSERT_EQ(runToEnd(VTL_BINARY, h.args({"--print-url"}), h.env(), h.root.path(), &out, &err), 0) << err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, std::regex("http://127\\.0\\.0\\.1:([0-9]+)/#c=([0-9a-f]{32})&r=main\n")))
      << out;
  EXPECT_EQ(m[1].str(), std::to_string(h.port));
  std::string code = m[2].str();
  httplib::Client c("127.0.0.1", h.port);
  c.set_read_timeout(10, 0);
  auto ex = c.Post("/api/auth/exchange", json{{"code", code}}.dump(), "application/json");
  ASSERT_TRUE(ex);
  ASSERT_EQ(ex->status, 200) << ex->body;
  std::string token = json::parse(ex->body)["token"];
  EXPECT_EQ(token.size(), 64u);
  auto fsList = c.Get("/api/fs", {{"X-VTL-Token", token}});
  ASSERT_TRUE(fsList);
  EXPECT_EQ(fsList->status, 200);
  auto reuse = c.Post("/api/auth/exchange", json{{"code", code}}.dump(), "application/json");
  ASSERT_TRUE(reuse);
  EXPECT_EQ(reuse->status, 401);

  // A web page cannot use the internal routes, even knowing the secret.
  auto page = c.Post("/api/internal/quit", {{"X-VTL-Instance", secret}, {"Origin", "http://evil.example"}}, "{}",
                     "application/json");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 403);

  // Addresses reach the running copy (the first of each argument).
  int rc = runToEnd(VTL_BINARY, h.args({"get https://files.example/a.zip and https://files.example/b.zip"}), h.env(),
                    h.root.path(), nullptr, &err);
  EXPECT_NE(rc, -1);
  EXPECT_TRUE(h.logHas("offered address https://files.example/a.zip")) << h.log();
  EXPECT_EQ(h.log().find("files.example/b.zip"), std::string::npos);

  // No arguments: the running copy is asked to show its window.
  EXPECT_EQ(runToEnd(VTL_BINARY, h.args({}), h.env(), h.root.path()), 0);

  // "--quit" from another start ends the first in order.
  EXPECT_EQ(runToEnd(VTL_BINARY, h.args({"--quit"}), h.env(), h.root.path()), 0);
  EXPECT_EQ(first.wait(30s), 0) << first.err();
  EXPECT_FALSE(exists(file));
  std::string log = h.log();
  EXPECT_NE(log.find(" exiting\n"), std::string::npos);

  // Nothing secret was written to the log.
  EXPECT_EQ(log.find(secret), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(log.find(code), std::string::npos);
}

TEST(Instance, SecondStartGivesUpOnACopyThatDoesNotAnswer) {
  VtlHome h;
  std::filesystem::create_directories(h.data);
  // Someone holds the lock, and the instance file names a port where nothing
  // answers as this program.
  auto lock = vtl::plat::AcquireSingleInstance(h.data);
  ASSERT_TRUE(lock.acquired);
  ASSERT_FALSE(vtl::app::writeInstance(h.data, freePort(), 1, std::string(48, 'a')));
  std::string err;
  auto t0 = std::chrono::steady_clock::now();
  int rc = runToEnd(VTL_BINARY, h.args({}), h.env(), h.root.path(), nullptr, &err, 20s);
  auto took = std::chrono::steady_clock::now() - t0;
  lock.release();
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(err,
            "Vantrel: VTL is already running but does not answer. Close it from the tray icon or the task manager "
            "and try again.\n");
  EXPECT_GE(took, 5500ms);
  EXPECT_FALSE(exists(h.data + "/vtl.log")) << "the second copy opens no log";
}

TEST(Instance, ProgramOnAStaleRecordedPortLearnsNothing) {
  VtlHome h;
  std::filesystem::create_directories(h.data);
  // The running copy holds the lock; the instance file names a port where
  // another program now answers like it, without knowing its secret.
  auto lock = vtl::plat::AcquireSingleInstance(h.data);
  ASSERT_TRUE(lock.acquired);
  std::mutex mu;
  std::vector<std::string> seen;  // every request the impostor got, with its secret header
  httplib::Server impostor;
  impostor.Get("/api/ping", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu);
    seen.push_back("GET " + req.path + " " + req.get_header_value("X-VTL-Instance"));
    res.set_content(R"({"app":"vtl","proof":"00"})", "application/json");
  });
  impostor.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu);
    seen.push_back("POST " + req.path + " " + req.get_header_value("X-VTL-Instance") + " " + req.body);
    res.set_content(R"({"ok":true})", "application/json");
  });
  int port = impostor.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { impostor.listen_after_bind(); });
  const std::string secret(48, 'a');
  ASSERT_FALSE(vtl::app::writeInstance(h.data, port, 1, secret));

  std::string err;
  int rc = runToEnd(VTL_BINARY, h.args({"https://files.example/private.zip"}), h.env(), h.root.path(), nullptr, &err,
                    20s);
  impostor.stop();
  serving.join();
  lock.release();
  EXPECT_EQ(rc, 1);
  EXPECT_NE(err.find("does not answer"), std::string::npos) << err;
  ASSERT_FALSE(seen.empty()) << "it was asked, and failed to prove the secret";
  for (const auto& r : seen) {
    EXPECT_EQ(r.find(secret), std::string::npos) << r;
    EXPECT_EQ(r.find("private.zip"), std::string::npos) << r;
    EXPECT_EQ(r.rfind("GET /api/ping ", 0), 0u) << r;
  }
}
