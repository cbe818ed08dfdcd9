// The program's log: "vtl.log" in the data folder, one line per message,
// "YYYY/MM/DD HH:MM:SS message" in local time.
//
// A Logger is a cheap handle; copies share one file, so a copy can be handed
// to other modules (it converts to std::function<void(const std::string&)>).
// A log that could not be opened, and one that was closed, drop every line.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vtl::app {

// Past this size at start the log is moved aside to "vtl.log.1".
inline constexpr long long kLogRotateSize = 2 * 1024 * 1024;

class Logger {
 public:
  Logger() = default;  // drops everything

  void logf(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void log(std::string_view msg) const;
  void operator()(const std::string& msg) const { log(msg); }
  // The same log as a plain sink for modules that take one.
  std::function<void(const std::string&)> sink() const;

  // Closes the file for every copy; later lines are dropped.
  void close() const;
  bool isOpen() const;

 private:
  struct State;
  friend Logger openLog(const std::string& dataDir);
  std::shared_ptr<State> state_;
};

// Rotates an oversized "vtl.log" and opens it for appending (0600).
Logger openLog(const std::string& dataDir);

// One log line for the moment t, with the line end added when missing.
std::string formatLogLine(std::chrono::system_clock::time_point t, std::string_view msg);

}  // namespace vtl::app
