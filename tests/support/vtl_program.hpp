// The real program on one data folder, started again and again (each start
// on a fresh port, so a killed predecessor's socket never gets in the way),
// driven through its API.
//
//   Program prog;
//   ASSERT_TRUE(prog.start());
//   std::string id = prog.add({{"url", url}, {"kind", "hls"}});
//   prog.kill(); ASSERT_TRUE(prog.start());
//   json end = prog.waitEnd(id, 60s);
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <map>
#include <memory>
#include <string>

#include "support/process.hpp"
#include "support/vtl_home.hpp"

namespace vtl::test {

class Program {
 public:
  using json = nlohmann::json;

  Program() : out_(home_.root.file("out")) {}

  const std::string& out() const { return out_; }
  const std::string& data() const { return home_.data; }

  // Starts the program and waits until its API answers with the token.
  ::testing::AssertionResult start() {
    using namespace std::chrono_literals;
    home_.port = freePort();
    child_ = std::make_unique<Child>(VTL_BINARY, home_.argsOnPort({}), home_.env(), home_.root.path());
    bool up = eventually(
        [&] {
          if (!child_->running()) return false;
          json cfg = json::parse(slurp(home_.data + "/config.json"), nullptr, false);
          if (!cfg.is_object()) return false;
          token_ = cfg.value("uiToken", "");
          auto r = client().Get("/api/state?since=0", headers());
          return r && r->status == 200;
        },
        30s);
    if (!up) return ::testing::AssertionFailure() << "program did not come up: " << child_->err();
    return ::testing::AssertionSuccess();
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", home_.port);
    c.set_connection_timeout(5, 0);
    c.set_read_timeout(10, 0);
    return c;
  }
  httplib::Headers headers() const { return {{"X-VTL-Token", token_}}; }

  // Adds a started download into out() unless body names a folder; its id,
  // "" on failure (with a test failure recorded).
  std::string add(json body) {
    if (!body.contains("dir")) body["dir"] = out_;
    if (!body.contains("start")) body["start"] = true;
    auto r = client().Post("/api/downloads", headers(), body.dump(), "application/json");
    if (!r || r->status != 200) {
      ADD_FAILURE() << "add failed: " << (r ? r->body : "no answer");
      return "";
    }
    return json::parse(r->body)["download"].value("id", "");
  }

  // Runs an item action ("start", "pause", ...); true when the API took it.
  bool action(const std::string& id, const std::string& what) const {
    auto r = client().Post("/api/downloads/" + id + "/" + what, headers(), "{}", "application/json");
    if (!r || r->status != 200) {
      ADD_FAILURE() << what << " failed: " << (r ? std::to_string(r->status) + " " + r->body : "no answer");
      return false;
    }
    return true;
  }

  // The current view of a download (null when the API is down or it is unknown).
  json item(const std::string& id) const {
    auto r = client().Get("/api/state?since=0", headers());
    if (!r || r->status != 200) return json();
    json state = json::parse(r->body, nullptr, false);
    if (!state.is_object()) return json();
    for (const auto& it : state["items"])
      if (it.value("id", "") == id) return it;
    return json();
  }
  static std::string statusOf(const json& v) { return v.is_object() ? v.value("status", "") : ""; }

  // Waits until the download is "completed" or "error"; its last view.
  json waitEnd(const std::string& id, std::chrono::milliseconds limit) const {
    json last;
    eventually(
        [&] {
          last = item(id);
          std::string st = statusOf(last);
          return st == "completed" || st == "error";
        },
        limit);
    return last;
  }

  void kill() {
    child_->signal(SIGKILL);
    child_->wait(std::chrono::seconds(10));
  }
  int quit() {
    child_->signal(SIGTERM);
    return child_->wait(std::chrono::seconds(30));
  }
  Child& child() { return *child_; }

 private:
  VtlHome home_;
  std::string out_;
  std::string token_;
  std::unique_ptr<Child> child_;
};

}  // namespace vtl::test
