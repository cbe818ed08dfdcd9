// When to try again, and how often: the one schedule of every retry in the
// program (a connection or an HLS piece that failed, the manager's automatic
// retry of a failed download, the tool installer's downloads).
#pragma once

#include <chrono>

namespace vtl::engine::retry {

// Failures in a row of one connection (one range, one piece) before it is
// given up: the default of the maxRetries setting.
inline constexpr int kConnAttempts = 20;
// Automatic retries of one failed download, counted from its last progress,
// after which the manager leaves it failed.
inline constexpr int kDownloadRetries = 200;

// The wait after failure n in a row of a connection (n below 1 counts as 1):
// base doubled per failure, at most 40 x base, plus a random part of up to a
// quarter so that connections that failed together do not come back
// together; never below least (a server's Retry-After).
std::chrono::milliseconds connDelay(std::chrono::milliseconds base, int n,
                                    std::chrono::milliseconds least = std::chrono::milliseconds(0));

// The wait before the manager's automatic retry after n failed runs in a row:
// 10 s, 20 s, 45 s, then 2 min up to the sixth, then 5 min.
std::chrono::milliseconds downloadDelay(int n);

}  // namespace vtl::engine::retry
