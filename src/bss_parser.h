// The BSS parser's entry points inside the library, for programs built with
// its sources (the fuzz harnesses) that hand it messages without a socket.
#pragma once

struct nl_msg;

namespace norwix {

// The handler the result dump registers for each BSS message; record is the
// active record being filled.
int bss_dump_handler(nl_msg *msg, void *record);

// Forgets the observations of earlier scans that the age correction matches
// against, as in a process that has not scanned yet.
void forget_age_observations();

} // namespace norwix
