#pragma once
// A lock-free stack of intrusively linked nodes, for handing objects from one
// thread to another without a lock: any thread pushes a node (or a chain of
// nodes already linked), and the receiving side takes the whole stack at
// once, newest first.
//
// Promises: push and takeAll never wait and allocate nothing (the link lives
// in the node); push is one compare-exchange loop that retries only when
// another push or a take came in between. There is no single pop, so the ABA
// problem of lock-free pops does not arise.
#include <atomic>

namespace veltra::client {

template <class Node, Node* Node::*Link>
class LockFreeStack {
public:
  void push(Node* node) noexcept { pushChain(node, node); }

  // Pushes first -> ... -> last, linked through Link; last's link is overwritten.
  void pushChain(Node* first, Node* last) noexcept {
    last->*Link = mHead.load(std::memory_order_relaxed);
    while (!mHead.compare_exchange_weak(last->*Link, first, std::memory_order_release, std::memory_order_relaxed)) {
    }
  }

  // Every node pushed so far, newest first, linked through Link; the stack
  // is empty afterwards.
  Node* takeAll() noexcept { return mHead.exchange(nullptr, std::memory_order_acquire); }

  bool empty() const noexcept { return mHead.load(std::memory_order_relaxed) == nullptr; }

private:
  std::atomic<Node*> mHead{nullptr};
};

} // namespace veltra::client
