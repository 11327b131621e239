// The tool's command table, its help, and run(): the tool's options, then
// the command's row.
#include <cstring>
#include <optional>
#include <string_view>

#include "commands.h"
#include "korvi_os_api.h"
#include "output.h"
#include "settings.h"

namespace norwix_tool {

namespace {

// Declared ahead because the row below needs the handler's address, while the handler itself
// searches the table that holds this row.
int cmd_help(const Options &o, const Platform &p);

// The false at the end is uses_library: run() calls this handler without applying the host
// settings, so settings that cannot be applied do not keep the help from being printed.
const Command kHelpCommand = {
    "help", cmd_help, "this text, or a command's: norwix help COMMAND, norwix COMMAND --help",
    "usage: norwix help [COMMAND]\n"
    "\n"
    "The tool's help, or a command's (the same as norwix COMMAND --help).\n",
    false};

// In the order of norwix --help.
constexpr const Command *kCommands[] = {&kScanCommand, &kRangeCommand,   &kWextScanCommand,
                                        &kChanCommand, &kVersionCommand, &kHelpCommand};

// Exact, case-sensitive comparison with each row's name; abbreviations do not match. An unknown
// name gives null, which both callers turn into a UsageError before they use the row.
const Command *find_command(const std::string &name)
{
    for (const Command *c : kCommands)
        if (name == c->name)
            return c;
    return nullptr;
}

// The command list is built from the table, so a new row shows up here by itself; the options
// below it are plain text and have to be kept in step by hand.
std::string tool_usage()
{
    std::string out = "usage: norwix [OPTIONS] COMMAND [ARGS]\n"
                      "\n"
                      "A host of libnorwix on the bench: runs the library's jobs and prints its records.\n"
                      "\n"
                      "Commands:\n";
    for (const Command *c : kCommands) {
        std::string name = c->name;
        // Pads the name to a 12-character column: "help" gets 8 spaces. resize() also cuts, so a
        // name of 12 characters would touch its summary and a longer one would lose its end.
        name.resize(12, ' ');
        out += "  " + name + c->summary + "\n";
    }
    out += "\n"
           "Options, before or after the command (\"--\" ends them), set what the library\n"
           "reads, before its first use:\n"
           "  -i, --interface NAME      system property wifi.interface: the interface of the\n"
           "                            driver channel (range, wext-scan); also -iNAME\n"
           "      --log-level N         log_level of the host configuration, 0 to 4, and\n"
           "                            show the library's messages on stderr\n"
           "      --max-meas-per-ap N   max_meas_per_ap, measurements per AP in ranging,\n"
           "                            1 to 255 (stand-in default 5)\n"
           "      --use-private-scan N  use_private_scan, 1: wext-scan starts with the\n"
           "                            driver's combined-scan command (stand-in default 0)\n"
           "  -v, --verbose             show the library's messages on stderr (so does a\n"
           "                            host configuration with log_level above 1)\n"
           "  -h, --help                this text\n"
           "  -V, --version             the tool's version (norwix version)\n"
           "\n"
           "The settings go on top of what ANDROID_PROPERTY_FILE and KORVI_CONF_FILE name;\n"
           "those files are not changed. The library's messages keep their own priorities:\n"
           "an E/ line is not always a failure (a cell-power element is logged at error\n"
           "level, from log level 1).\n"
           "\n"
           "Exit status: 0 done (a scan that found no AP included), 1 failed (one line on\n"
           "stderr says why; output that cannot be written fails too), 2 bad arguments.\n";
    return out;
}

int cmd_help(const Options &o, const Platform &p)
{
    if (o.args.empty()) {
        print(p.out, tool_usage());
        return 0;
    }
    const Command *c = find_command(o.args[0]);
    // The name is checked before surplus arguments, so "help foo bar" complains about foo when foo
    // is no command.
    if (c == nullptr)
        throw UsageError("unknown command '" + o.args[0] + "'");
    if (o.args.size() > 1)
        throw UsageError("unexpected argument '" + o.args[1] + "'");
    print(p.out, c->usage);
    return 0;
}

// "norwix -i chan 2412": -i took the command's name for the interface's, so
// that the command is missing or unknown.
std::optional<std::string> interface_took_command(const Options &o)
{
    if (!o.interface || find_command(*o.interface) == nullptr)
        return std::nullopt;
    return "-i took '" + *o.interface + "', a command, as the interface's name: give it the interface's name "
           "(norwix -i wlan0 range ...); only range and wext-scan use one";
}

} // namespace

int run(int argc, char **argv, const Platform &platform)
{
    const Command *command = nullptr;
    try {
        Options o = parse_options(argc, argv);
        if (o.version && !o.help)
            o.command = "version", o.args.clear();
        if (o.command.empty()) {
            if (o.help) {
                print(platform.out, tool_usage());
                return 0;
            }
            throw UsageError(interface_took_command(o).value_or("no command given"));
        }
        command = find_command(o.command);
        if (command == nullptr)
            throw UsageError(interface_took_command(o).value_or("unknown command '" + o.command + "'"));
        if (o.help) {
            print(platform.out, command->usage);
            return 0;
        }
        if (command->uses_library) {
            std::string err;
            if (!apply_host_settings(o, &err))
                return fail(err);
            if (o.interface && !set_interface_property(*o.interface, &err))
                return fail(err);
        }
        // A host configuration that asks for more than errors asks to see them.
        show_log(o.verbose || o.log_level.has_value() || korvi_conf.log_level > 1);
        return command->handler(o, platform);
    } catch (const UsageError &e) {
        const bool help = command != nullptr && std::string_view(command->name) == "help";
        const std::string where = command != nullptr && !help ? std::string(command->name) + ": " : "";
        const std::string see =
            command != nullptr && !help ? "norwix " + std::string(command->name) + " --help" : "norwix --help";
        std::fprintf(stderr, "norwix: %s%s (see %s)\n", where.c_str(), e.what().c_str(), see.c_str());
        return 2;
    } catch (const OutputError &e) {
        return fail(std::string("cannot write the output: ") + std::strerror(e.error()));
    }
}

} // namespace norwix_tool
