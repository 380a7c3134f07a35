/*
 * Exercises a gate that lets one item per key through and parks later ones in order of arrival. A
 * true enter means the caller holds the key; leave passes it to the oldest parked item and returns
 * that, or frees the key when none waits. So each holder owes one leave, including one that was
 * handed the key.
 */
#include "db/pool_order.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace {

using Gate = db::pool_detail::OrderGate<int>;

TEST(OrderGate, ParksBehindTheHolderAndHandsOverInSubmissionOrder) {
  Gate gate;
  int a = 1, b = 2, c = 3, other = 4;
  EXPECT_TRUE(gate.enter("k", a));
  EXPECT_FALSE(gate.enter("k", b));
  EXPECT_FALSE(gate.enter("k", c));
  EXPECT_TRUE(gate.enter("j", other));  // another key passes
  EXPECT_EQ(gate.parked(), 2u);

  EXPECT_EQ(gate.leave("k"), 2);  // b holds the key now
  int d = 5;
  EXPECT_FALSE(gate.enter("k", d));  // behind c
  EXPECT_EQ(gate.leave("k"), 3);
  EXPECT_EQ(gate.leave("k"), 5);
  EXPECT_EQ(gate.leave("k"), std::nullopt);  // free again
  EXPECT_TRUE(gate.enter("k", d));
  EXPECT_EQ(gate.leave("j"), std::nullopt);
  EXPECT_EQ(gate.held(), 1u);
  EXPECT_EQ(gate.parked(), 0u);
}

TEST(OrderGate, TakeAllHandsOverEveryParkedItemAndForgetsTheKeys) {
  Gate gate;
  int items[] = {1, 2, 3, 4, 5};
  gate.enter("k", items[0]);
  gate.enter("k", items[1]);
  gate.enter("k", items[2]);
  gate.enter("j", items[3]);
  gate.enter("j", items[4]);
  // Item 2 now holds "k" and is no longer parked, so takeAll returns 3 and 5 but neither holder, 2
  // or 4.
  EXPECT_EQ(gate.leave("k"), 2);
  std::vector<int> all = gate.takeAll();
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<int>{3, 5}));
  EXPECT_EQ(gate.parked(), 0u);
  EXPECT_EQ(gate.held(), 0u);
  EXPECT_TRUE(gate.enter("k", items[0]));
}

}  // namespace
