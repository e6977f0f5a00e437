#pragma once
// An output stream for the audio thread: what is written goes into a
// PrintQueue, one piece per line, so that it is printed off the audio thread.
// Use one on the stack where text would go to std::cout:
//
//   QueuedText out(queue);
//   out << "ERROR: " << name << " no instance with ID " << id << '\n';
//
// Promises: writing allocates nothing and never waits (the text collects in
// a fixed buffer inside the object; a line is pushed at its newline, a line
// longer than the buffer in several pieces, what is left when the stream is
// flushed (std::endl, std::flush) or goes). The printing side flushes its
// own stream after every batch it prints.
#include "framework/PrintQueue.hpp"

#include <array>
#include <ostream>
#include <streambuf>
#include <string_view>

namespace veltra::client {

class QueuedTextBuffer final : public std::streambuf {
public:
  explicit QueuedTextBuffer(PrintQueue& queue) : mQueue(queue) {}
  QueuedTextBuffer(const QueuedTextBuffer&) = delete;
  QueuedTextBuffer& operator=(const QueuedTextBuffer&) = delete;
  ~QueuedTextBuffer() override { pushPending(); }

protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    put(traits_type::to_char_type(c));
    return c;
  }

  int sync() override {
    pushPending();
    return 0;
  }

  std::streamsize xsputn(const char* text, std::streamsize count) override {
    for (std::streamsize i = 0; i < count; ++i) put(text[i]);
    return count;
  }

private:
  void put(char c) {
    mLine[mLength++] = c;
    if (c == '\n' || mLength == mLine.size()) pushPending();
  }

  void pushPending() {
    if (mLength == 0) return;
    mQueue.push(std::string_view(mLine.data(), mLength));
    mLength = 0;
  }

  PrintQueue& mQueue;
  std::array<char, PrintQueue::kPieceSize> mLine{};
  std::size_t mLength = 0;
};

class QueuedText final : public std::ostream {
public:
  explicit QueuedText(PrintQueue& queue) : std::ostream(nullptr), mBuffer(queue) { rdbuf(&mBuffer); }

private:
  QueuedTextBuffer mBuffer;
};

} // namespace veltra::client
