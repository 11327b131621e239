// The tool's command line: its own options, the command and the command's
// arguments, read with one reader for every command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norwix_tool {

struct Options {
    bool help = false;
    bool version = false;
    bool verbose = false;
    std::optional<unsigned long> log_level;
    std::optional<unsigned long> max_meas_per_ap;
    std::optional<unsigned long> use_private_scan;
    std::optional<std::string> interface;
    std::string command;
    std::vector<std::string> args; // the command's own
    // args from this position came after "--": operands, never options.
    size_t operands_from = SIZE_MAX;
};

// Bad arguments: exit status 2, with the text and a pointer to the help.
class UsageError {
public:
    explicit UsageError(std::string what) : what_(std::move(what)) {}
    const std::string &what() const { return what_; }

private:
    std::string what_;
};

// A decimal number from min to max, without sign or anything after it.
bool parse_number(const std::string &s, unsigned long min, unsigned long max, unsigned long *out);
// name's value as such a number, or a UsageError that says what it takes.
unsigned long number_option(const std::string &name, const std::string &value, unsigned long min, unsigned long max);
// name's value in seconds with up to three decimals ("2", "0.5"), from 0 to
// max_s, in milliseconds.
unsigned long long seconds_option(const std::string &name, const std::string &value, unsigned long max_s);

// A command's arguments: options given as "--opt VALUE" or "--opt=VALUE",
// and operands, which are all that follow "--".
class ArgReader {
public:
    ArgReader(const std::vector<std::string> &args, size_t operands_from) : args_(args), operands_from_(operands_from) {}
    explicit ArgReader(const Options &o) : ArgReader(o.args, o.operands_from) {}
    bool done() const { return i_ >= args_.size(); }
    const std::string &next() { return args_[i_++]; }
    // Whether the argument next() returned last may be an option.
    bool may_be_option() const;
    // When the last argument is name or name=..., the option's value.
    std::optional<std::string> value_of(const std::string &arg, const char *name);
    bool flag(const std::string &arg, const char *name) const { return may_be_option() && arg == name; }
    [[noreturn]] void unknown(const std::string &arg) const;

private:
    const std::vector<std::string> &args_;
    size_t operands_from_;
    size_t i_ = 0;
};

// The tool's own options, anywhere before "--"; the first other word is the
// command, the rest its arguments.
Options parse_options(int argc, char **argv);

} // namespace norwix_tool
