/*
 * Counts processors from this process's affinity mask or the machine's online count, never
 * returning less than one.
 */
#include "system/cores.h"

#include <sched.h>
#include <unistd.h>

namespace pf {

size_t count_cores(Cores which) {
    if (which == Cores::Usable) {
        cpu_set_t set;
        // A failed or empty affinity query falls through to the online count.
        if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return size_t(CPU_COUNT(&set));
    }
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? size_t(online) : 1;
}

}  // namespace pf
