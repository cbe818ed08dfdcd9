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
#include <vector>

#include "support/process.hpp"
#include "support/saved_state.hpp"
#include "support/vtl_home.hpp"

namespace vtl::test {

class Program {
 public:
  using json = nlohmann::json;

  Program() : out_(home_.root.file("out")) {}

  const std::string& out() const { return out_; }
  const std::string& data() const { return home_.data; }
  // A path in the test's own folder (next to data and out).
  std::string scratch(const std::string& name) const { return home_.root.file(name); }

  // Later starts run the program through this command line, e.g.
  // {"/usr/bin/prlimit", "--nofile=256:256", "--"}.
  void launchVia(std::vector<std::string> prefix) { launcher_ = std::move(prefix); }

  // Starts the program and waits until its API answers with the token.
  ::testing::AssertionResult start() {
    using namespace std::chrono_literals;
    home_.port = freePort();
    std::vector<std::string> args = home_.argsOnPort({});
    std::string program = VTL_BINARY;
    if (!launcher_.empty()) {
      args.insert(args.begin(), program);
      args.insert(args.begin(), launcher_.begin() + 1, launcher_.end());
      program = launcher_.front();
    }
    child_ = std::make_unique<Child>(program, args, home_.env(), home_.root.path());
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
    c.set_read_timeout(30, 0);
    return c;
  }
  httplib::Headers headers() const { return {{"X-VTL-Token", token_}}; }

  // A call of the API with a JSON body (none for GET); the answer as JSON,
  // null when there was none or it was not 200 (a test failure is recorded
  // then, unless quiet).
  json call(const std::string& method, const std::string& path, const json& body = nullptr, bool quiet = false) const {
    auto c = client();
    std::string text = body.is_null() ? "{}" : body.dump();
    httplib::Result r = method == "GET"   ? c.Get(path, headers())
                        : method == "PUT" ? c.Put(path, headers(), text, "application/json")
                                          : c.Post(path, headers(), text, "application/json");
    if (!r || r->status != 200) {
      if (!quiet)
        ADD_FAILURE() << method << " " << path << ": " << (r ? std::to_string(r->status) + " " + r->body : "no answer");
      return nullptr;
    }
    json j = json::parse(r->body, nullptr, false);
    return j.is_discarded() ? json() : j;
  }

  // Adds a started download into out() unless body names a folder; its id,
  // "" on failure (with a test failure recorded).
  std::string add(json body) {
    if (!body.contains("dir")) body["dir"] = out_;
    if (!body.contains("start")) body["start"] = true;
    json a = call("POST", "/api/downloads", body);
    return a.is_object() ? a["download"].value("id", "") : "";
  }
  // The same for an address with a number of connections (0: the setting).
  std::string add(const std::string& url, int maxConns) {
    json body{{"url", url}};
    if (maxConns > 0) body["maxConns"] = maxConns;
    return add(std::move(body));
  }

  // Runs an item action ("start", "pause", ...); true when the API took it.
  bool action(const std::string& id, const std::string& what, const json& body = json::object()) const {
    return !call("POST", "/api/downloads/" + id + "/" + what, body).is_null();
  }

  // The current view of every download by id (empty when the API is down).
  std::map<std::string, json> items() const {
    std::map<std::string, json> m;
    json state = call("GET", "/api/state?since=0", nullptr, true);
    if (!state.is_object()) return m;
    for (const auto& it : state["items"]) m[it.value("id", "")] = it;
    return m;
  }
  // The current view of a download (null when the API is down or it is unknown).
  json item(const std::string& id) const {
    auto m = items();
    auto it = m.find(id);
    return it == m.end() ? json() : it->second;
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

  // The records of the state file as the program left it, by id.
  std::map<std::string, json> saved() const { return savedDownloads(home_.data); }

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
  std::vector<std::string> launcher_;
  std::unique_ptr<Child> child_;
};

}  // namespace vtl::test
