// The result dump as a whole: one cached scan (WipsScanUsingNL) whose
// GET_SCAN dump the simulated kernel answers with messages taken from the
// input. The input is a sequence of chunks, each
//     control byte, length (16 bits, little-endian), that many bytes
// and each chunk is one netlink message, padded to 4 bytes as the kernel
// lays messages out. Control bits:
//     1: keep the chunk's own nlmsg_len (else: the chunk's size)
//     2: keep the chunk's own sequence number and port (else: the request's)
//     4: the message starts a new datagram (the first one always does)
// Every dump request of the scan (a retry included) gets the same answer.
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "genl.h"
#include "nl80211_scan.h"
#include "norwix.h"
#include "record.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Chunk {
    uint8_t control;
    Bytes bytes;
};

std::vector<Chunk> split(const uint8_t *data, size_t size)
{
    std::vector<Chunk> chunks;
    size_t at = 0;
    while (size - at >= 3) {
        const uint8_t control = data[at];
        const size_t len = std::min<size_t>(data[at + 1] | (size_t{data[at + 2]} << 8), size - at - 3);
        at += 3;
        chunks.push_back({control, Bytes(data + at, data + at + len)});
        at += len;
    }
    return chunks;
}

// nl80211 as the simulated kernel announces it, answering only dumps.
class DumpKernel : public sim::genl::Family {
public:
    DumpKernel()
        : Family("nl80211", 28, 1, NL80211_ATTR_MAX,
                 {{"config", 5}, {"scan", 6}, {"regulatory", 7}, {"mlme", 8}, {"vendor", 9}, {"nan", 10}})
    {
        ops = {NL80211_CMD_GET_SCAN, NL80211_CMD_TRIGGER_SCAN};
    }

    std::vector<Chunk> chunks;

    int on_request(sim::genl::GenlSocket &sock, const sim::nl::Request &req, uint8_t cmd,
                   std::span<const uint8_t>) override
    {
        if (cmd != NL80211_CMD_GET_SCAN || !(req.hdr.nlmsg_flags & NLM_F_DUMP))
            return -EOPNOTSUPP;
        std::deque<Bytes> datagrams;
        for (const Chunk &c : chunks) {
            Bytes m = c.bytes;
            if (m.size() >= sizeof(nlmsghdr)) {
                nlmsghdr h;
                std::memcpy(&h, m.data(), sizeof h);
                if (!(c.control & 1))
                    h.nlmsg_len = static_cast<uint32_t>(m.size());
                if (!(c.control & 2)) {
                    h.nlmsg_seq = req.hdr.nlmsg_seq;
                    h.nlmsg_pid = sock.port();
                }
                std::memcpy(m.data(), &h, sizeof h);
            }
            m.resize(sim::nl::align4(m.size()), 0);
            if (datagrams.empty() || (c.control & 4))
                datagrams.emplace_back();
            datagrams.back().insert(datagrams.back().end(), m.begin(), m.end());
        }
        sock.start_dump(std::move(datagrams));
        return sim::nl::NetlinkSocket::kNoAck;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const auto kernel = std::make_shared<DumpKernel>();
    fuzz_support::fresh_process_state();
    kernel->chunks = split(data, size);
    sim::genl::add_family(kernel); // in place of the simulator's own nl80211

    wlan_meas *record = norwix::create_active_record(__FILE__, __LINE__);
    if (record == nullptr)
        return 0;
    WipsScanUsingNL(record, 1);
    // A scan that never reached its dump leaves the record active.
    if (ptr_to_xchk == record)
        ptr_to_xchk = nullptr;
    iwss_free_meas_result(record);
    kernel->chunks.clear();
    return 0;
}
