// What a running process holds, read from /proc: open descriptors, threads,
// and which of its descriptors are TCP connections to a given local port.
// Used to check that a program gives back what a burst of work took.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

namespace vtl::test {

struct ProcCensus {
  int fds = -1;      // entries of /proc/<pid>/fd; -1 when the process is gone
  int threads = -1;  // entries of /proc/<pid>/task
  std::int64_t rssKiB = -1;  // resident memory (VmRSS)
  // Descriptors that are TCP connections (either state) whose peer is the
  // given port on this machine; 0 when no port was asked for.
  int tcpToPort = 0;
  // Descriptor targets by kind ("socket", "pipe", "anon_inode:[eventfd]", a
  // file path...), for failure messages.
  std::map<std::string, int> kinds;
};

// A snapshot of pid; peerPort 0 skips the TCP matching.
ProcCensus census(pid_t pid, int peerPort = 0);

// Waits (at most limit) until two snapshots of pid a moment apart hold the
// same threads and descriptors, so a baseline is not taken while start-up
// work still runs; the last snapshot goes to out. False when it never settled.
bool settledCensus(pid_t pid, ProcCensus& out, int peerPort = 0, int limitMs = 20000);

// "fds 12 threads 9 tcp 0 {socket: 4, /dev/null: 1, ...}"
std::string describe(const ProcCensus& c);

}  // namespace vtl::test
