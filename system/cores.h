#pragma once
// How many processors there are: the one place that asks the kernel.
#include <cstddef>

namespace pf {

enum class Cores {
    Usable,  // those this process may run on (its affinity), which sizes our own threads
    Online,  // all online on the machine, which is what the server reports
};

// At least 1; Usable falls back to Online where the kernel does not tell the affinity.
size_t count_cores(Cores which = Cores::Usable);

}  // namespace pf
