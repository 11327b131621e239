// norwix chan: a frequency's channel index in the library's table, and its
// 802.11 channel.
#include <cctype>

#include "commands.h"
#include "format.h"
#include "nl80211_scan.h"
#include "output.h"

namespace norwix_tool {

namespace {

// Reads all words before looking anything up, so --json may stand before or after FREQ. A second
// frequency is refused as an unexpected argument.
int cmd_chan(const Options &o, const Platform &p)
{
    bool json = false;
    std::optional<unsigned long> freq;
    ArgReader r(o);
    while (!r.done()) {
        const std::string a = r.next();
        // A dash followed by a digit is left for parse_number(), so "-5" is reported as an invalid
        // frequency; "-x" or a lone "-" is an unknown option.
        if (r.flag(a, "--json"))
            json = true;
        else if (r.may_be_option() && !std::isdigit(static_cast<unsigned char>(a.size() > 1 ? a[1] : 'x')))
            r.unknown(a);
        else if (freq)
            r.unknown(a);
        else if (unsigned long v = 0; parse_number(a, 1, 1000000, &v))
            freq = v;
        else
            throw UsageError("invalid frequency '" + a + "': FREQ is in MHz, 1 to 1000000");
    }
    if (!freq)
        throw UsageError("no frequency given (FREQ in MHz)");
    // The parser's limit of 1000000 fits an int, so the cast keeps the value. A negative index
    // means the table has no such frequency, and the channel number is then not computed.
    const int index = GetChanIndex(static_cast<int>(*freq));
    if (index < 0)
        return fail(std::to_string(*freq) + " MHz is not in the library's channel table");
    const int number = ieee80211_channel(static_cast<int>(*freq));
    if (json)
        print(p.out, JsonObject()
                         .add("freq_mhz", static_cast<unsigned long long>(*freq))
                         .add("channel_index", index)
                         .add("channel", number)
                         .str() +
                         "\n");
    else
        print(p.out, std::to_string(*freq) + " MHz: channel index " + std::to_string(index) + " (802.11 channel " +
                         std::to_string(number) + ")\n");
    return 0;
}

} // namespace

// At namespace scope const alone gives internal linkage; extern lets other sources refer to this
// row.
extern const Command kChanCommand = {
    "chan", cmd_chan, "the channel index of a frequency, and its 802.11 channel",
    "usage: norwix chan FREQ [--json]\n"
    "\n"
    "The channel index of FREQ (MHz) in the library's frequency table, which the\n"
    "scan record carries, and the 802.11 channel number of FREQ. In the 2.4 GHz\n"
    "band the two are equal; in the 5 GHz band the index is the table position\n"
    "(5180 MHz is index 30, channel 36).\n",
    false};

} // namespace norwix_tool
