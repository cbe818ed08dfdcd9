// The instance file ("instance.json": port, pid and secret of the running
// copy's local server) and the hand-over of a second start's command line to
// the running copy through the internal API routes.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/result.hpp"

namespace vtl::app {

inline constexpr const char* kInstanceFile = "instance.json";

struct Instance {
  int Port = 0;
  int PID = 0;
  std::string Secret;
};

// Writes the instance file of dataDir (0600), replacing an older one whole.
base::Error writeInstance(const std::string& dataDir, int port, int pid, const std::string& secret);
// Reads it; an error when missing or not an instance record.
base::Result<Instance> readInstance(const std::string& dataDir);

// True when a program answering as "vtl" listens on 127.0.0.1:port.
bool ping(int port);

// True when the program on 127.0.0.1:port answers a fresh random challenge
// with the proof that it knows secret (see api::instanceProof); neither the
// secret nor anything else of ours is sent.
bool provesSecret(int port, const std::string& secret);

// The local client: GET or POST to http://127.0.0.1:port + route, no proxy,
// 5 s for the whole request, at most maxBytes of the answer kept.
struct LocalAnswer {
  long status = 0;
  std::string body;
};
base::Result<LocalAnswer> localRequest(int port, const std::string& method, const std::string& route,
                                       const std::vector<std::string>& headers, const std::string& body,
                                       std::size_t maxBytes);

struct TalkOptions {
  std::chrono::milliseconds findFor{6000};  // how long to look for the running copy
  std::chrono::milliseconds retryEvery{200};
};

// Hands the command line to the copy that holds the data folder's lock and
// returns the exit code: quit it, print a window address, offer the
// addresses, or show its main window.
int talkToRunning(const std::string& dataDir, const std::vector<std::string>& addresses, bool quit, bool printURL,
                  const TalkOptions& opts = {});

}  // namespace vtl::app
