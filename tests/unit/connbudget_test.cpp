// The connection budget shared by all downloads: waiting in turn, extra
// connections never overtaking a waiting download, cancelled waits.
#include <gtest/gtest.h>

#include <vector>

#include "internal/net/connbudget.hpp"

using vtl::net::connBudget;

TEST(ConnBudget, WaitersGetSlotsInTurnAndExtrasNeverOvertakeThem) {
  connBudget b(2);
  std::vector<int> started;
  b.enqueue([&] { started.push_back(1); });
  b.enqueue([&] { started.push_back(2); });
  EXPECT_EQ(started, (std::vector<int>{1, 2}));  // free slots: at once
  auto t3 = b.enqueue([&] { started.push_back(3); });
  b.enqueue([&] { started.push_back(4); });
  (void)t3;
  EXPECT_EQ(b.waiting(), 2);
  EXPECT_FALSE(b.tryTake());  // full
  b.release();                // passes to 3, the first waiter
  EXPECT_EQ(started, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(b.inUse(), 2);
  EXPECT_FALSE(b.tryTake());
  b.release();  // to 4
  EXPECT_EQ(started.back(), 4);
  b.release();
  EXPECT_TRUE(b.tryTake());  // free and nobody waits
  EXPECT_EQ(b.inUse(), 2);
}

TEST(ConnBudget, ACancelledWaitIsNeverGranted) {
  connBudget b(1);
  b.enqueue([] {});
  bool ran = false;
  auto t = b.enqueue([&] { ran = true; });
  EXPECT_TRUE(b.cancel(t));
  EXPECT_FALSE(b.cancel(t));
  b.release();
  EXPECT_FALSE(ran);
  EXPECT_EQ(b.inUse(), 0);
}

TEST(ConnBudget, DefaultFollowsTheOpenFileLimit) {
  EXPECT_EQ(connBudget::defaultSlots(1 << 20), 256);
  EXPECT_EQ(connBudget::defaultSlots(256), 22);  // 160 usable, 7 each
  EXPECT_EQ(connBudget::defaultSlots(64), 4);    // never below a few
  // What the budget may hold stays inside the limit.
  for (std::uint64_t limit : {256u, 1024u, 4096u}) EXPECT_LE(connBudget::defaultSlots(limit) * 7 + 96, limit);
}
