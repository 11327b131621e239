// The simulator's account of libnl's allocations, without its replacement of
// malloc and free: under AddressSanitizer the heap must stay the
// sanitizer's, or it neither checks libnl's buffers nor finds their leaks
// (the sanitizer finds those itself). No allocation failure is injected.
#include "sim.h"

NORWIX_SIM_ANCHOR(norwix_sim_alloc_anchor);

namespace sim {

void fail_libnl_alloc(int) {}
int libnl_allocs_seen() { return 0; }
void track_libnl_allocations(bool) {}
long libnl_live_allocations() { return 0; }
void count_allocation_origins(bool) {}
AllocOrigins allocation_origins() { return {}; }

} // namespace sim
