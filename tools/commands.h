// The tool's commands: one file each (scan.cpp, range.cpp, wext_scan.cpp,
// chan.cpp, version.cpp), one row each in the table of commands.cpp.
#pragma once

#include "args.h"
#include "cli.h"

namespace norwix_tool {

struct Command {
    const char *name;
    int (*handler)(const Options &, const Platform &);
    const char *summary; // its line in norwix --help
    const char *usage;   // norwix COMMAND --help
    bool uses_library;   // the host settings and the interface property go first
};

extern const Command kScanCommand;
extern const Command kRangeCommand;
extern const Command kWextScanCommand;
extern const Command kChanCommand;
extern const Command kVersionCommand;

} // namespace norwix_tool
