/*
 * Checks how errors, results, cancellation contexts and wait primitives behave together. Errors
 * carry a text, a chain of causes matched by identity, and an errno that survives wrapping.
 * Contexts form a tree in which a cancel or a deadline reaches the children, never the parent, and
 * ends sleeps and waits. The tests of waiting use real threads and short real delays.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/context.hpp"
#include "internal/base/result.hpp"
#include "internal/base/sync.hpp"

using namespace vtl::base;
using namespace std::chrono_literals;

TEST(Error, WrapKeepsCauseReachable) {
  Error sentinel = Error::sentinel("download not found");
  Error wrapped = Error::wrap("pause", Error::wrap("lookup", sentinel));
  EXPECT_EQ(wrapped.message(), "pause: lookup: download not found");
  EXPECT_TRUE(wrapped.is(sentinel));
  EXPECT_FALSE(wrapped.is(Error::sentinel("download not found")));  // identity, not text
  EXPECT_FALSE(Error().is(sentinel));
  EXPECT_EQ(Error::wrap("x", Error::fromErrno("open f", ENOENT)).sysErrno(), ENOENT);
}

TEST(Result, ValueOrError) {
  Result<int> good = 3;
  Result<int> bad = Error::make("no");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 3);
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "no");
  EXPECT_EQ(bad.valueOr(7), 7);
}

TEST(Context, ParentCancelsChildrenNotTheOtherWay) {
  auto root = Context::background();
  auto child = Context::withCancel(root);
  auto grandchild = Context::withCancel(child);
  grandchild->cancel();
  EXPECT_FALSE(child->done());
  child->cancel();
  EXPECT_TRUE(grandchild->done());
  EXPECT_FALSE(root->done());
  auto late = Context::withCancel(child);  // child of a cancelled parent
  EXPECT_TRUE(late->done());
  EXPECT_TRUE(late->err().is(ErrCancelled));
}

TEST(Context, CancelWakesASleeperPromptly) {
  auto ctx = Context::withCancel(Context::background());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx->cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // sleepFor returns false when the context ends first. The bound of 10 s is far from both the 20
  // ms cancel and the full 60 s, so a slow machine passes but a sleep that missed the cancel does
  // not.
  EXPECT_FALSE(ctx->sleepFor(60s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  t.join();
}

TEST(Context, DeadlineEndsWaitsAndReports) {
  auto ctx = Context::withTimeout(Context::background(), 30ms);
  EXPECT_FALSE(ctx->sleepFor(60s));
  EXPECT_TRUE(ctx->done());
  EXPECT_TRUE(ctx->err().is(ErrDeadline));
  auto child = Context::withTimeout(ctx, 1h);  // never later than the parent's
  EXPECT_TRUE(child->done());
}

TEST(Context, CallbackRunsOnceOnCancelOrAtOnceWhenAlreadyCancelled) {
  auto ctx = Context::withCancel(Context::background());
  std::atomic<int> calls = 0;
  auto h = ctx->onCancel([&] { calls++; });
  ctx->cancel();
  ctx->cancel();
  EXPECT_EQ(calls, 1);
  // The context is already cancelled, so the callback runs before onCancel returns and the count
  // reaches 2 without another cancel.
  auto h2 = ctx->onCancel([&] { calls++; });
  EXPECT_EQ(calls, 2);
}

TEST(WakeSignal, SecondPostIsDroppedAndCancelEndsTheWait) {
  WakeSignal w;
  w.post();
  w.post();
  auto ctx = Context::withCancel(Context::background());
  // Two posts leave one pending wake-up: this wait takes it, and tryTake then finds nothing.
  EXPECT_TRUE(w.wait(*ctx));
  EXPECT_FALSE(w.tryTake());
  ctx->cancel();
  EXPECT_FALSE(w.wait(*ctx));
}

TEST(DoneSignalAndWaitGroup, WaitersSeeTheEnd) {
  DoneSignal done;
  WaitGroup wg;
  EXPECT_FALSE(done.waitFor(1ms));
  wg.add(2);
  std::thread a([&] { done.signal(); wg.done(); });
  std::thread b([&] { done.wait(); wg.done(); });
  // Returns only after both threads have called wg.done, and the first one signals before that, so
  // isDone must hold below.
  wg.wait();
  EXPECT_TRUE(done.isDone());
  a.join();
  b.join();
}
