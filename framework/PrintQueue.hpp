#pragma once
// Text written on the audio thread, printed off it. The audio side pushes
// pieces of text (at most kPieceSize bytes each) into a bounded ring; the
// non-real-time side prints them to a stream in the order they were pushed.
//
// Promises: push is lock-free, allocation-free and never waits; several
// threads may push at once (supernova runs units on several threads). It is
// the bounded multi-producer queue with one sequence number per cell: a
// pusher claims a cell by one compare-exchange on the tail, and retries only
// when another pusher claimed that cell first. A full queue drops the piece
// and counts it. print runs off the audio thread; printers exclude each
// other with a mutex, so pieces come out whole and in order. After the pieces,
// print says once how many were dropped since it last said so:
// "ERROR: <Name> - <n> lines from the audio thread were lost: its print queue
// was full".
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string_view>

namespace veltra::client {

template <std::size_t Capacity, std::size_t PieceSize>
class BasicPrintQueue {
  static_assert(Capacity >= 2 && (Capacity & (Capacity - 1)) == 0, "the capacity is a power of two");

public:
  static constexpr std::size_t kCapacity = Capacity;
  static constexpr std::size_t kPieceSize = PieceSize;

  BasicPrintQueue() {
    for (std::size_t i = 0; i < Capacity; ++i) mCells[i].sequence.store(i, std::memory_order_relaxed);
  }
  BasicPrintQueue(const BasicPrintQueue&) = delete;
  BasicPrintQueue& operator=(const BasicPrintQueue&) = delete;

  // Any thread. Text beyond kPieceSize bytes is cut off. False when the
  // queue was full (the piece is counted as lost).
  bool push(std::string_view text) noexcept {
    std::size_t position = mTail.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = mCells[position & (Capacity - 1)];
      const std::size_t sequence = cell.sequence.load(std::memory_order_acquire);
      const auto lag = static_cast<std::ptrdiff_t>(sequence) - static_cast<std::ptrdiff_t>(position);
      if (lag == 0) {
        if (mTail.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
          cell.length = text.size() < PieceSize ? text.size() : PieceSize;
          std::memcpy(cell.text.data(), text.data(), cell.length);
          cell.sequence.store(position + 1, std::memory_order_release);
          return true;
        }
      } else if (lag < 0) {
        mLost.fetch_add(1, std::memory_order_relaxed);
        return false;
      } else {
        position = mTail.load(std::memory_order_relaxed);
      }
    }
  }

  // Any thread: something is waiting to be printed (or a loss to be told).
  bool pending() const noexcept {
    const std::size_t head = mHead.load(std::memory_order_relaxed);
    return mCells[head & (Capacity - 1)].sequence.load(std::memory_order_acquire) == head + 1 ||
           mLost.load(std::memory_order_relaxed) != 0;
  }

  // Off the audio thread: writes every waiting piece to `out`, then the loss
  // line if pieces were dropped, and flushes when it wrote anything.
  void print(std::ostream& out, std::string_view pluginName) {
    std::lock_guard<std::mutex> hold(mPrinting);
    bool wrote = false;
    for (;;) {
      const std::size_t head = mHead.load(std::memory_order_relaxed);
      Cell& cell = mCells[head & (Capacity - 1)];
      if (cell.sequence.load(std::memory_order_acquire) != head + 1) break;
      out.write(cell.text.data(), static_cast<std::streamsize>(cell.length));
      cell.sequence.store(head + Capacity, std::memory_order_release);
      mHead.store(head + 1, std::memory_order_relaxed);
      wrote = true;
    }
    if (const std::size_t lost = mLost.exchange(0, std::memory_order_relaxed); lost != 0) {
      out << "ERROR: " << pluginName << " - " << lost
          << " lines from the audio thread were lost: its print queue was full\n";
      wrote = true;
    }
    if (wrote) out.flush();
  }

private:
  struct Cell {
    std::atomic<std::size_t> sequence{0};
    std::size_t length = 0;
    std::array<char, PieceSize> text{};
  };

  std::array<Cell, Capacity> mCells{};
  alignas(64) std::atomic<std::size_t> mTail{0};
  alignas(64) std::atomic<std::size_t> mHead{0};
  std::atomic<std::size_t> mLost{0};
  std::mutex mPrinting;
};

// One plug-in's queue: room for 256 lines of up to 200 characters (a
// longer line takes several pieces).
using PrintQueue = BasicPrintQueue<256, 200>;

} // namespace veltra::client
