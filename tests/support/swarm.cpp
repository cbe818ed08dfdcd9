/*
 * Runs a Python script as a child process that provides a torrent swarm, and learns its details
 * from the first line it prints. start() turns the options into arguments, waits for that line and
 * fills the torrent, magnet, tracker and peer fields from its JSON. stop() ends the child and is
 * also the cleanup when the script does not come up.
 */
#include "support/swarm.hpp"

#include <csignal>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "support/tempdir.hpp"

namespace vtl::test {

using vtl::base::Error;

std::string swarmPython() {
  const char* p = std::getenv("VTL_TEST_PYTHON");
  return p && *p ? p : "/usr/bin/python3";
}

Error TestSwarm::start(const SwarmOptions& o, const std::string& dir) {
  // The -u flag turns off Python's output buffering, so the line awaited below arrives as soon as
  // it is printed.
  std::vector<std::string> args{"-u", std::string(VTL_SOURCE_DIR) + "/tests/support/swarm.py", "--dir", dir,
                                "--seeders", std::to_string(o.Seeders), "--have", std::to_string(o.Have),
                                "--piece", std::to_string(o.Piece), "--seed", std::to_string(o.Seed)};
  for (const auto& [path, size] : o.Files) args.insert(args.end(), {"--file", path + ":" + std::to_string(size)});
  if (o.Tracker) args.push_back("--tracker");
  if (o.Hostile) args.push_back("--hostile");
  if (o.V1) args.push_back("--v1");
  if (o.MakeOnly) args.push_back("--make-only");
  if (o.UploadLimit > 0) args.insert(args.end(), {"--upload-limit", std::to_string(o.UploadLimit)});
  try {
    child_ = std::make_unique<Child>(swarmPython(), args, std::vector<std::string>{}, dir);
  } catch (const std::exception& e) {
    return Error::make(e.what());
  }
  auto firstLine = [&] {
    std::string out = child_->out();
    // Without a newline the line may be half written, so it counts as empty for now.
    auto nl = out.find('\n');
    return nl == std::string::npos ? std::string() : out.substr(0, nl);
  };
  bool up = eventually([&] { return !firstLine().empty() || !child_->running(); }, std::chrono::seconds(120));
  std::string line = firstLine();
  auto j = nlohmann::json::parse(line, nullptr, false);
  // The wait also ends when the child exits, so up alone does not prove a start; an empty line
  // parses to a discarded value and fails here.
  if (!up || !j.is_object()) {
    // Read before stop(), which destroys the child.
    std::string why = child_->err();
    stop();
    return Error::make("the test swarm did not start (needs python3-libtorrent for " + swarmPython() + "): " + why);
  }
  torrentPath = j.value("torrent", "");
  hash = j.value("hash", "");
  data = j.value("data", "");
  magnet = j.value("magnet", "");
  magnetBare = j.value("magnetBare", "");
  tracker = j.value("tracker", "");
  peers = j.value("peers", std::vector<std::string>{});
  return {};
}

void TestSwarm::signalFullSeeder() {
  if (child_) child_->signal(SIGUSR1);
}

void TestSwarm::stop() {
  if (!child_) return;
  child_->signal(SIGTERM);
  // A result of -1 is taken as still running after 5 seconds; SIGKILL cannot be caught or ignored.
  if (child_->wait(std::chrono::seconds(5)) == -1) child_->signal(SIGKILL);
  child_->wait(std::chrono::seconds(5));
  child_.reset();
}

}  // namespace vtl::test
