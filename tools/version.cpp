// norwix version: the tool's version and the library code it runs.
#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "norwix.h"
#include "output.h"

#ifndef NORWIX_VERSION
#define NORWIX_VERSION "unknown"
#endif

namespace norwix_tool {

namespace {

int cmd_version(const Options &o, const Platform &p)
{
    ArgReader r(o);
    while (!r.done()) {
        const std::string a = r.next();
        r.unknown(a);
    }
    // The shared library the tool runs with, or, in the static tool, the
    // program that holds the library's code.
    std::string library = "(unknown)";
    char resolved[PATH_MAX];
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&iwss_free_meas_result), &info) != 0 && info.dli_fname != nullptr &&
        std::strstr(info.dli_fname, "libnorwix") != nullptr)
        library = realpath(info.dli_fname, resolved) != nullptr ? resolved : info.dli_fname;
    else if (realpath("/proc/self/exe", resolved) != nullptr)
        library = std::string("linked into ") + resolved;
    print(p.out, std::string("norwix ") + NORWIX_VERSION + "\nlibnorwix: " + library + "\n");
    return 0;
}

} // namespace

extern const Command kVersionCommand = {
    "version", cmd_version, "the tool's version and the library it runs with",
    "usage: norwix version (or norwix --version, norwix -V)\n"
    "\n"
    "The tool's version and the libnorwix it runs with: the shared library's\n"
    "file, or \"linked into PATH\" when the tool holds the library's code.\n",
    false};

} // namespace norwix_tool
