/*
 * Takes snapshots of a process from /proc and compares them to tell when it has settled. A
 * snapshot counts threads and descriptors, groups the descriptors by kind and matches socket
 * inodes against the kernel's TCP tables. The process keeps running meanwhile, so entries may
 * vanish between two reads and the figures can be slightly apart in time.
 */
#include "support/proc_census.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace vtl::test {

namespace fs = std::filesystem;

namespace {

// Gives -1 when dir cannot be read and 0 when it is empty; an error partway through keeps the
// count so far.
int countEntries(const std::string& dir) {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return ec && n == 0 ? -1 : n;
}

// Socket inodes of the process's network namespace whose remote port is port.
std::set<std::string> tcpInodesTo(pid_t pid, int port) {
  std::set<std::string> out;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      if (!(ls >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      auto colon = remote.rfind(':');
      if (colon == std::string::npos) continue;
      // The port is in hexadecimal after the last colon: "0100007F:1F90" gives 8080. Inode 0 marks
      // an entry no descriptor owns, such as a connection in TIME_WAIT.
      if (std::strtol(remote.c_str() + colon + 1, nullptr, 16) == port && inode != "0") out.insert(inode);
    }
  }
  return out;
}

// Drops inode numbers and process paths, so that descriptors of one kind share a single key in the
// counts.
std::string kindOf(const std::string& target) {
  if (target.rfind("socket:", 0) == 0) return "socket";
  if (target.rfind("pipe:", 0) == 0) return "pipe";
  if (target.rfind("anon_inode:", 0) == 0) return target;
  if (target.rfind("/proc/", 0) == 0) return "/proc/...";
  return target;
}

}  // namespace

ProcCensus census(pid_t pid, int peerPort) {
  ProcCensus c;
  std::string base = "/proc/" + std::to_string(pid);
  c.threads = countEntries(base + "/task");
  {
    std::ifstream st(base + "/status");
    std::string line;
    while (std::getline(st, line))
      if (line.rfind("VmRSS:", 0) == 0) c.rssKiB = std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  std::set<std::string> tcp;
  if (peerPort > 0) tcp = tcpInodesTo(pid, peerPort);
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator(base + "/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code lec;
    std::string target = fs::read_symlink(it->path(), lec).string();
    if (lec) continue;  // closed while we looked
    ++n;
    c.kinds[kindOf(target)]++;
    // Cuts the inode out of the link text: "socket:[12345]" has 14 characters, so 5 are taken from
    // position 8, giving "12345".
    if (target.rfind("socket:[", 0) == 0 && tcp.count(target.substr(8, target.size() - 9))) c.tcpToPort++;
  }
  c.fds = ec && n == 0 ? -1 : n;
  return c;
}

bool settledCensus(pid_t pid, ProcCensus& out, int peerPort, int limitMs) {
  // Threads the program keeps for reuse end 250 ms after their last job.
  const auto apart = std::chrono::milliseconds(300);
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  ProcCensus a = census(pid, peerPort);
  for (;;) {
    std::this_thread::sleep_for(apart);
    out = census(pid, peerPort);
    // Compares totals only, so one descriptor closed and another opened in between goes unnoticed.
    // A process that is gone has fds -1 and never counts as settled.
    if (out.fds >= 0 && out.fds == a.fds && out.threads == a.threads) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    // The next round compares with this snapshot, not the first, so a lasting change can still
    // settle.
    a = out;
  }
}

std::string describe(const ProcCensus& c) {
  std::ostringstream s;
  s << "fds " << c.fds << " threads " << c.threads << " tcp " << c.tcpToPort << " {";
  bool first = true;
  for (const auto& [k, n] : c.kinds) {
    s << (first ? "" : ", ") << k << ": " << n;
    first = false;
  }
  s << "}";
  return s.str();
}

}  // namespace vtl::test
