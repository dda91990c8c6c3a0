/*
 * Reports how many CPUs the process may run on, preferring the Linux affinity mask, and blocks
 * every signal on a thread for one scope.
 */
#include "wire/cpus.hpp"

#if defined(__linux__)
#include <sched.h>
#endif

#include <pthread.h>

#include <algorithm>
#include <thread>

namespace quib::wire {

unsigned usable_cpus() {
  unsigned cpus = std::thread::hardware_concurrency();
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<unsigned>(CPU_COUNT(&set));
#endif
  // hardware_concurrency returns 0 when it cannot tell; the max keeps the result at least 1.
  return std::max(cpus, 1u);
}

SignalsBlocked::SignalsBlocked() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous_);
}

SignalsBlocked::~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace quib::wire
