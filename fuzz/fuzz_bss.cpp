// The BSS parser on one generic netlink message, as libnl hands it to the
// dump's handler: the input is the whole message, header included. libnl
// only passes on a message that lies whole in what it received, and its own
// messages (type below NLMSG_MIN_TYPE) never reach the handler, so the
// header's length is the input's size and a small type becomes nl80211's.
// The message is copied the way libnl copies it (nlmsg_convert) and parsed
// into an active record.
#include <linux/netlink.h>
#include <netlink/msg.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "bss_parser.h"
#include "fuzz_support.h"
#include "norwix.h"
#include "record.h"

namespace {
constexpr uint16_t kNl80211FamilyId = 28; // the simulated kernel's
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < sizeof(nlmsghdr))
        return 0;
    fuzz_support::fresh_process_state();
    norwix::age_tables() = norwix::AgeTables{};

    std::vector<uint8_t> bytes(data, data + size);
    nlmsghdr hdr;
    std::memcpy(&hdr, bytes.data(), sizeof hdr);
    hdr.nlmsg_len = static_cast<uint32_t>(size);
    if (hdr.nlmsg_type < NLMSG_MIN_TYPE)
        hdr.nlmsg_type = kNl80211FamilyId;
    std::memcpy(bytes.data(), &hdr, sizeof hdr);

    std::unique_ptr<nl_msg, decltype(&nlmsg_free)> msg(nlmsg_convert(reinterpret_cast<nlmsghdr *>(bytes.data())),
                                                      nlmsg_free);
    if (!msg)
        return 0;
    wlan_meas *record = norwix::create_active_record(__FILE__, __LINE__);
    if (record == nullptr)
        return 0;
    norwix::BssDumpTarget target{record};
    norwix::print_bss_handler(msg.get(), &target);
    iwss_bss_close_record(record);
    iwss_free_meas_result(record);
    return 0;
}
