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

// A connection waiting for the rest of its body makes room like one waiting
// for its head, and the whole body is due in time, however it trickles in.
TEST(ConnGuard, WaitingForABodyMakesRoomAndTheWholeBodyIsDue) {
  api::ConnGuard g({2, 10min, 300ms});
  ASSERT_FALSE(g.start());
  Pair slowBody, answered, fresh;
  auto ctx = base::Context::withCancel(base::Context::background());
  ASSERT_TRUE(g.admit());
  g.add(slowBody.fd);
  ASSERT_TRUE(g.headDone(slowBody.fd, false));
  g.bodyStarted(slowBody.fd, ctx);
  ASSERT_TRUE(g.admit());
  g.add(answered.fd);
  g.headDone(answered.fd);
  g.handling(answered.fd, base::Context::withCancel(base::Context::background()));
  // Full: the one whose body has not come is shut down, its handler told.
  ASSERT_TRUE(g.admit());
  g.add(fresh.fd);
  EXPECT_TRUE(slowBody.shutDown());
  EXPECT_FALSE(answered.shutDown());
  for (auto* p : {&slowBody, &answered, &fresh}) g.remove(p->fd);

  // Bytes now and then do not move the deadline of the whole body.
  Pair trickle, whole;
  auto trickleCtx = base::Context::withCancel(base::Context::background());
  g.add(trickle.fd);
  g.headDone(trickle.fd);
  g.bodyStarted(trickle.fd, trickleCtx);
  g.add(whole.fd);
  g.headDone(whole.fd);
  g.bodyStarted(whole.fd, base::Context::withCancel(base::Context::background()));
  g.bodyDone(whole.fd);  // its body came in time: no deadline any more
  EXPECT_TRUE(test::eventually([&] { return trickle.shutDown(); }, 5s, 10ms));
  EXPECT_TRUE(trickleCtx->done()) << "its handler learns it";
  EXPECT_FALSE(whole.shutDown());
  for (auto* p : {&trickle, &whole}) g.remove(p->fd);
}

// Requests without a credential hold their share of the connections only,
// and give way first when room is needed.
TEST(ConnGuard, RequestsWithoutACredentialHoldAShareOnly) {
  api::ConnGuard::Limits limits{4, 10min};
  limits.untrustedMax = 2;
  api::ConnGuard g(limits);
  ASSERT_FALSE(g.start());
  Pair u1, u2, u3, t1, u4;
  for (auto* p : {&u1, &u2, &u3, &t1}) {
    ASSERT_TRUE(g.admit());
    g.add(p->fd);
  }
  EXPECT_TRUE(g.headDone(u1.fd, false));
  EXPECT_TRUE(g.headDone(u2.fd, false));
  EXPECT_FALSE(g.headDone(u3.fd, false)) << "past the share: turned away";
  EXPECT_TRUE(g.headDone(t1.fd, true)) << "the interface's token always gets through";
  // Once an untrusted request is answered its place in the share is free.
  g.idle(u1.fd);
  EXPECT_TRUE(g.headDone(u3.fd, false));

  for (auto* p : {&u1, &u2, &u3, &t1}) g.remove(p->fd);

  // Room is made from a connection without a credential before an older
  // one with a credential.
  Pair trusted, untrusted, next;
  for (auto* p : {&trusted, &untrusted}) {
    ASSERT_TRUE(g.admit());
    g.add(p->fd);
  }
  g.headDone(trusted.fd, true);
  g.idle(trusted.fd);  // the one that has waited longest
  std::this_thread::sleep_for(2ms);  // distinct ages
  g.headDone(untrusted.fd, false);
  g.idle(untrusted.fd);
  g.add(u4.fd);
  g.add(next.fd);  // full now
  g.handling(u4.fd, base::Context::withCancel(base::Context::background()));
  g.handling(next.fd, base::Context::withCancel(base::Context::background()));
  ASSERT_TRUE(g.admit());
  EXPECT_FALSE(trusted.shutDown());
  EXPECT_TRUE(untrusted.shutDown());
  for (auto* p : {&trusted, &untrusted, &next}) g.remove(p->fd);
  g.remove(u4.fd);
}
