// How an object tells that it was inherited through fork().
//
// A child of fork() gets a copy of the parent's memory: every object, every
// descriptor, and every lock in the state it had at that moment, including
// locks held by threads that do not exist in the child. An object that owns
// sockets or locks stamps itself with the fork generation when it is made;
// in a child the generation has moved on, and the object leaves what it
// inherited to the parent: it never writes to the parent's sockets and never
// waits for the parent's locks, it closes its copies of the descriptors and
// starts afresh (or refuses to be used).
#pragma once

#include <atomic>
#include <cstdint>

namespace quib::proto {

// The number of fork()s between the first call of this function and now on
// this process's line of descent: 0 in the process that first asked, one
// more in each child. Counted by an at-fork handler, so a fork made by any
// code of the process (Python's os.fork(), multiprocessing) counts.
std::uint64_t fork_generation() noexcept;

// The generation an object was made (or renewed) in.
class ForkStamp {
 public:
  ForkStamp() noexcept : generation_(fork_generation()) {}

  // True in a child forked after the stamp was made: what the object holds
  // belongs to the parent.
  bool inherited() const noexcept { return generation_ != fork_generation(); }
  // Once the object has left its inherited state behind.
  void renew() noexcept { generation_ = fork_generation(); }

 private:
  std::uint64_t generation_;
};

// A socket that is being opened for an object and is not yet held by it
// (a session in its set-up or logon): its descriptor and what it refers
// to, so that a child forked meanwhile can close its copy, and only that
// one. Written by the opening thread, read by a forked child without a
// lock.
class OpeningSocket {
 public:
  // Records `fd`, which the opening thread has just connected.
  void note(int fd) noexcept;
  void clear() noexcept { fd_.store(-1, std::memory_order_release); }

  // In a forked child: closes the child's copy of the socket noted, unless
  // it is `already` (closed by the caller) or the descriptor now refers to
  // something else (the socket was closed and its number reused before
  // the fork).
  void close_in_child(int already) const noexcept;

 private:
  std::atomic<int> fd_{-1};
  std::atomic<std::uint64_t> device_{0};
  std::atomic<std::uint64_t> inode_{0};
};

// Makes every socket that this thread connects for a session, while the
// scope lasts, noted in `opening`.
class OpeningSocketScope {
 public:
  explicit OpeningSocketScope(OpeningSocket& opening) noexcept;
  ~OpeningSocketScope();
  OpeningSocketScope(const OpeningSocketScope&) = delete;
  OpeningSocketScope& operator=(const OpeningSocketScope&) = delete;

 private:
  OpeningSocket* previous_;
};

// Called by the openers of sessions with each socket they have connected.
void notice_opening_socket(int fd) noexcept;

}  // namespace quib::proto
