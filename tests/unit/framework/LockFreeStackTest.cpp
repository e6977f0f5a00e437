#include "framework/LockFreeStack.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace veltra::client {
namespace {

struct Item {
  int pusher = 0;
  int sequence = 0;
  Item* next = nullptr;
};
using Stack = LockFreeStack<Item, &Item::next>;

TEST(LockFreeStack, TakesNodesAndChainsNewestFirst) {
  Stack stack;
  EXPECT_TRUE(stack.empty());
  Item a{0, 0}, b{0, 1}, c{0, 2}, d{0, 3};
  stack.push(&a);
  c.next = &b; // a chain pushed as one: c -> b
  stack.pushChain(&c, &b);
  stack.push(&d);
  EXPECT_FALSE(stack.empty());
  std::vector<int> order;
  for (Item* i = stack.takeAll(); i; i = i->next) order.push_back(i->sequence);
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1, 0}));
  EXPECT_TRUE(stack.empty());
  EXPECT_EQ(stack.takeAll(), nullptr);
}

// Several pushers against a taker that empties the stack while they push:
// every node arrives once, and each pusher's nodes arrive in its order.
TEST(LockFreeStack, ConcurrentPushesArriveOnceAndInOrder) {
  constexpr int kPushers = 4;
  constexpr int kPerPusher = 5000;
  std::vector<std::vector<Item>> items(kPushers, std::vector<Item>(kPerPusher));
  Stack stack;
  std::vector<std::thread> pushers;
  for (int p = 0; p < kPushers; ++p) {
    pushers.emplace_back([&, p] {
      for (int s = 0; s < kPerPusher; ++s) {
        items[p][s] = Item{p, s};
        stack.push(&items[p][s]);
      }
    });
  }
  std::vector<int> next(kPushers, 0);
  int taken = 0;
  const auto takeBatch = [&] {
    std::vector<Item*> batch;
    for (Item* i = stack.takeAll(); i; i = i->next) batch.push_back(i);
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) { // oldest first
      EXPECT_EQ((*it)->sequence, next[(*it)->pusher]++);
      ++taken;
    }
  };
  while (taken < kPushers * kPerPusher / 2) takeBatch();
  for (std::thread& t : pushers) t.join();
  takeBatch();
  EXPECT_EQ(taken, kPushers * kPerPusher);
  for (int p = 0; p < kPushers; ++p) EXPECT_EQ(next[p], kPerPusher);
}

} // namespace
} // namespace veltra::client
