/*
 * Counts fork() calls with a pthread_atfork child handler and tracks, per thread, the socket a
 * session is opening so a forked child can close its copy. fork_generation registers the handler
 * once and reads the counter. OpeningSocketScope installs an OpeningSocket as the thread's current
 * one, notice_opening_socket records each connected descriptor there, and close_in_child closes a
 * descriptor only when it still names the same socket.
 */
#include "proto/net/fork.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <utility>

namespace quib::proto {

namespace {

std::atomic<std::uint64_t> forks{0};

// Scopes nest: each one saves the previous pointer and its destructor restores it.
thread_local OpeningSocket* current_opening = nullptr;

// Runs in the child, where only async-signal-safe work is allowed: one
// lock-free increment.
void count_fork_in_child() { forks.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

std::uint64_t fork_generation() noexcept {
  // Registered before the first stamp can exist, so no fork after it goes
  // uncounted.
  static const bool registered = ::pthread_atfork(nullptr, nullptr, count_fork_in_child) == 0;
  (void)registered;
  return forks.load(std::memory_order_relaxed);
}

void OpeningSocket::note(int fd) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  // The descriptor is hidden first and published last, so a reader that sees it with acquire also
  // sees the matching device and inode; an fstat failure leaves the earlier record.
  fd_.store(-1, std::memory_order_release);
  device_.store(static_cast<std::uint64_t>(st.st_dev), std::memory_order_release);
  inode_.store(static_cast<std::uint64_t>(st.st_ino), std::memory_order_release);
  fd_.store(fd, std::memory_order_release);
}

void OpeningSocket::close_in_child(int already) const noexcept {
  const int fd = fd_.load(std::memory_order_acquire);
  // -1 means nothing is noted or it was cleared.
  if (fd < 0 || fd == already) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  if (static_cast<std::uint64_t>(st.st_dev) != device_.load(std::memory_order_acquire) ||
      static_cast<std::uint64_t>(st.st_ino) != inode_.load(std::memory_order_acquire))
    return;
  ::close(fd);
}

OpeningSocketScope::OpeningSocketScope(OpeningSocket& opening) noexcept
    : previous_(std::exchange(current_opening, &opening)) {}

OpeningSocketScope::~OpeningSocketScope() { current_opening = previous_; }

void notice_opening_socket(int fd) noexcept {
  if (current_opening != nullptr) current_opening->note(fd);
}

}  // namespace quib::proto
