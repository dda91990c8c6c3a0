// How many CPUs this process may run on, for the code that splits one
// call's work over threads of its own.
#pragma once

namespace quib::wire {

// The CPUs of the process's affinity mask (the machine's where there is
// none to read); at least 1.
unsigned usable_cpus();

}  // namespace quib::wire
