/*
 * Turns the argument vector into an Options record and gives the commands checked readers for
 * their own words. parse_options() walks the words once with an ArgReader, keeps the tool's
 * options and passes the rest on in Options::args, from which a command builds a reader of its
 * own. A reader judges the word that next() returned last, so next() has to come first, and
 * value_of() may take one word more. Words that do not fit end in a UsageError.
 */
#include "args.h"

#include <net/if.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace norwix_tool {

bool parse_number(const std::string &s, unsigned long min, unsigned long max, unsigned long *out)
{
    // strtoul would take a sign and turn "-1" into ULONG_MAX, so signs are refused before it runs.
    if (s.empty() || s[0] == '-' || s[0] == '+')
        return false;
    char *end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so an old error would make
    // a good number fail.
    errno = 0;
    const unsigned long v = std::strtoul(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max)
        return false;
    *out = v;
    return true;
}

unsigned long number_option(const std::string &name, const std::string &value, unsigned long min, unsigned long max)
{
    unsigned long v = 0;
    if (!parse_number(value, min, max, &v))
        throw UsageError(name + " takes a number from " + std::to_string(min) + " to " + std::to_string(max) +
                         ", not '" + value + "'");
    return v;
}

unsigned long long seconds_option(const std::string &name, const std::string &value, unsigned long max_s)
{
    const size_t dot = value.find('.');
    const std::string whole = value.substr(0, dot);
    const std::string frac = dot == std::string::npos ? "" : value.substr(dot + 1);
    unsigned long s = 0, ms = 0;
    // Refuses ".5", "2." and a fourth decimal. The last test keeps the fraction from passing the
    // limit: with max_s 10, "10.0" is taken and "10.5" is not.
    const bool ok = parse_number(whole, 0, max_s, &s) && (dot == std::string::npos || !frac.empty()) &&
                    frac.size() <= 3 && (frac.empty() || parse_number(frac, 0, 999, &ms)) &&
                    (s < max_s || ms == 0);
    if (!ok)
        throw UsageError(name + " takes seconds from 0 to " + std::to_string(max_s) +
                         " with up to three decimals, not '" + value + "'");
    // Scales the digits to milliseconds: "0.5" gives ms 5, multiplied twice to 500, while "0.050"
    // has three digits and stays 50.
    for (size_t i = frac.size(); i < 3; i++)
        ms *= 10;
    return static_cast<unsigned long long>(s) * 1000 + ms;
}

bool ArgReader::may_be_option() const
{
    // Before the first next(), i_ - 1 wraps to SIZE_MAX, the comparison fails and args_ is not
    // indexed.
    return i_ - 1 < operands_from_ && !args_[i_ - 1].empty() && args_[i_ - 1][0] == '-';
}

std::optional<std::string> ArgReader::value_of(const std::string &arg, const char *name)
{
    if (!may_be_option())
        return std::nullopt;
    const size_t n = std::strlen(name);
    if (arg == name) {
        if (done())
            throw UsageError(std::string(name) + " needs a value");
        return next();
    }
    // The '=' must follow the name directly, so a longer option with the same beginning does not
    // match. "--tag=" yields an empty value, not nullopt.
    if (arg.size() > n && arg.compare(0, n, name) == 0 && arg[n] == '=')
        return arg.substr(n + 1);
    return std::nullopt;
}

void ArgReader::unknown(const std::string &arg) const
{
    throw UsageError((may_be_option() ? "unknown option '" : "unexpected argument '") + arg + "'");
}

namespace {

bool valid_interface_name(const std::string &name)
{
    if (name.empty() || name.size() >= IFNAMSIZ)
        return false;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F || c == '/' || c == '=' || c == '#')
            return false;
    }
    return true;
}

} // namespace

Options parse_options(int argc, char **argv)
{
    const std::vector<std::string> all(argv + 1, argv + argc);
    Options o;
    // "--" is looked for here, so the reader takes every argument as a possible option.
    ArgReader r(all, SIZE_MAX);
    bool operands = false;
    while (!r.done()) {
        const std::string a = r.next();
        if (operands) {
            (o.command.empty() ? o.command : o.args.emplace_back()) = a;
            continue;
        }
        if (a == "--") {
            operands = true;
            o.operands_from = o.args.size();
        } else if (a == "-h" || a == "--help") {
            o.help = true;
        } else if (a == "-V" || a == "--version") {
            o.version = true;
        } else if (a == "-v" || a == "--verbose") {
            o.verbose = true;
        } else if (auto v = r.value_of(a, "--log-level")) {
            o.log_level = number_option("--log-level", *v, 0, 4);
        } else if (auto v = r.value_of(a, "--max-meas-per-ap")) {
            o.max_meas_per_ap = number_option("--max-meas-per-ap", *v, 1, 255);
        } else if (auto v = a.size() > 2 && a.compare(0, 2, "-i") == 0 ? std::optional<std::string>(a.substr(2))
                            : a == "-i"                              ? r.value_of(a, "-i")
                                                                     : r.value_of(a, "--interface")) {
            if (!valid_interface_name(*v))
                throw UsageError("--interface takes an interface name of 1 to 15 characters, not '" + *v + "'");
            o.interface = *v;
        } else if (auto v = r.value_of(a, "--use-private-scan")) {
            o.use_private_scan = number_option("--use-private-scan", *v, 0, 1);
        } else if (o.command.empty()) {
            // Before the command, a dash word must be one of the tool's options; after it, unknown
            // ones go to the command's reader.
            if (!a.empty() && a[0] == '-')
                throw UsageError("unknown option '" + a + "'");
            o.command = a;
        } else {
            o.args.push_back(a);
        }
    }
    return o;
}

} // namespace norwix_tool
