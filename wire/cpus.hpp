// For the code that splits one call's work over threads of its own: how
// many CPUs this process may run on, and threads started without signals.
#pragma once

#include <csignal>

namespace quib::wire {

// The CPUs of the process's affinity mask (the machine's where there is
// none to read); at least 1.
unsigned usable_cpus();

// Every signal blocked on the calling thread while it lives, so that the
// threads started meanwhile take none: signals stay with the threads that
// wait and handle them. The mask before is restored at the end.
class SignalsBlocked {
 public:
  SignalsBlocked();
  ~SignalsBlocked();
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace quib::wire
