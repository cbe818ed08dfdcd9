// The transport's connection guard over socket pairs: room made by the
// longest-waiting connection, head deadlines (also for the next request of a
// kept-alive connection), and a client leaving a running request.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "internal/api/connguard.hpp"
#include "support/process.hpp"

using namespace vtl;
using namespace std::chrono_literals;

namespace {

// One connection: fd is the server's end (watched by the guard), peer the client's.
struct Pair {
  int fd = -1, peer = -1;
  Pair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
      fd = sv[0];
      peer = sv[1];
    }
  }
  ~Pair() {
    if (fd >= 0) ::close(fd);
    if (peer >= 0) ::close(peer);
  }
  // The server's end was shut down: the client reads end of file.
  bool shutDown() const {
    pollfd p{peer, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    char c;
    return ::recv(peer, &c, 1, MSG_DONTWAIT) == 0;
  }
};

}  // namespace

TEST(ConnGuard, OldestWaitingConnectionMakesRoom) {
  api::ConnGuard g({3, 10min});
  ASSERT_FALSE(g.start());
  Pair a, b, c, d;
  for (auto* p : {&a, &b, &c}) {
    ASSERT_TRUE(g.admit());
    g.add(p->fd);
    std::this_thread::sleep_for(2ms);  // distinct ages
  }
  g.handling(a.fd, base::Context::withCancel(base::Context::background()));  // answered now: kept
  ASSERT_TRUE(g.admit());
  g.add(d.fd);
  EXPECT_FALSE(a.shutDown());
  EXPECT_TRUE(b.shutDown()) << "the oldest one without a handler";
  EXPECT_FALSE(c.shutDown());
  EXPECT_EQ(g.openCount(), 3u);

  // With every open connection being answered there is no room.
  g.handling(c.fd, base::Context::withCancel(base::Context::background()));
  g.handling(d.fd, base::Context::withCancel(base::Context::background()));
  EXPECT_FALSE(g.admit());
  g.answering(a.fd);  // sending its answer: kept too
  EXPECT_FALSE(g.admit());
  g.handled(c.fd);  // done, waiting only for the rest of a body nobody reads
  EXPECT_TRUE(g.admit());
  EXPECT_TRUE(c.shutDown());
  EXPECT_FALSE(a.shutDown());
  for (auto* p : {&a, &b, &c, &d}) g.remove(p->fd);
  EXPECT_EQ(g.openCount(), 0u);
}

TEST(ConnGuard, WholeHeadIsDueInTime) {
  api::ConnGuard g({8, 300ms});
  ASSERT_FALSE(g.start());
  // The two that must stay came first: their head deadlines had passed too
  // when the guard dropped the slow one, in the same sweep or an earlier one.
  Pair quick, kept, slow;
  g.add(quick.fd);
  g.add(kept.fd);
  g.add(slow.fd);
  g.headDone(quick.fd);  // its head came in time
  g.headDone(kept.fd);
  g.idle(kept.fd);  // answered; waits for its next request without a deadline
  EXPECT_TRUE(test::eventually([&] { return slow.shutDown(); }, 5s, 10ms));
  g.openCount();  // waits for the guard's sweep to end
  EXPECT_FALSE(quick.shutDown());
  EXPECT_FALSE(kept.shutDown());

  // The first byte of the next request starts its deadline.
  ASSERT_EQ(::send(kept.peer, "G", 1, MSG_NOSIGNAL), 1);
  EXPECT_TRUE(test::eventually([&] { return kept.shutDown(); }, 5s, 10ms));
  for (auto* p : {&slow, &quick, &kept}) g.remove(p->fd);
}

TEST(ConnGuard, ClientLeavingCancelsItsRequest) {
  api::ConnGuard g({8, 10min});
  ASSERT_FALSE(g.start());
  Pair gone, stays;
  auto goneCtx = base::Context::withCancel(base::Context::background());
  auto staysCtx = base::Context::withCancel(base::Context::background());
  g.add(gone.fd);
  g.add(stays.fd);
  g.handling(gone.fd, goneCtx);
  g.handling(stays.fd, staysCtx);
  ::close(gone.peer);
  gone.peer = -1;
  EXPECT_TRUE(test::eventually([&] { return goneCtx->done(); }, 5s, 10ms));
  EXPECT_FALSE(staysCtx->done()) << "the guard's look at the one that left cancelled the other too";

  // After its handler is done, a client leaving cancels nothing. A second
  // client leaves after it; once the guard has acted on that one, it has
  // seen the first leave too (a socket pair reports the close at once).
  g.handled(stays.fd);
  Pair marker;
  auto markerCtx = base::Context::withCancel(base::Context::background());
  g.add(marker.fd);
  g.handling(marker.fd, markerCtx);
  ::close(stays.peer);
  stays.peer = -1;
  ::close(marker.peer);
  marker.peer = -1;
  EXPECT_TRUE(test::eventually([&] { return markerCtx->done(); }, 5s, 10ms));
  EXPECT_FALSE(staysCtx->done());
  g.idle(stays.fd);
  for (auto* p : {&stays, &gone, &marker}) g.remove(p->fd);

  // A client that left before its request is handled: cancelled at once,
  // before the guard's thread could have looked.
  g.stop();
  Pair early;
  g.add(early.fd);
  ::close(early.peer);
  early.peer = -1;
  auto earlyCtx = base::Context::withCancel(base::Context::background());
  g.headDone(early.fd);
  g.handling(early.fd, earlyCtx);
  EXPECT_TRUE(earlyCtx->done());
  g.remove(early.fd);
}
