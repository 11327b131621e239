// The simulated Wi-Fi driver: see driver.h.
#include "driver.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>

namespace sim::driver {
namespace {

// The parts of struct iwreq the driver reads, in the native layout: the
// 16-byte name, then struct iw_point (pointer, length, flags).
struct IwPoint {
    void *pointer;
    uint16_t length;
    uint16_t flags;
};
struct IwReq {
    char name[16];
    IwPoint data;
};
// on_ioctl casts the caller's pointer straight to IwReq, so a shift of data would make it read
// pointer, length and flags from the wrong bytes.
static_assert(offsetof(IwReq, data) == 16);

// The wireless-extensions ioctl range (SIOCIWFIRST .. SIOCIWLASTPRIV).
constexpr unsigned long kWirelessFirst = 0x8B00;
constexpr unsigned long kWirelessLast = 0x8BFF;

constexpr size_t kPrivArgsLen = 24; // struct iw_priv_args

// For these requests the caller's buffer is input: on_ioctl records its bytes, and leaves the
// length alone unless the reply sets one. Other wireless requests count as reads.
bool carries_data_to_driver(unsigned long request)
{
    return request == kSetInnav || request == kSiocsiwscan || request == kSiocsiwpriv;
}

std::map<unsigned long, std::deque<Reply>> g_script;
std::vector<Call> g_calls;

// The reply for the next call of request, consuming it; success when none.
Reply next_reply(unsigned long request)
{
    auto it = g_script.find(request);
    if (it == g_script.end() || it->second.empty())
        return Reply{};
    // The reply is copied before the pop, which destroys the queue's own element. With times = 3
    // the count goes 2, 1, 0 and the third call removes the entry. A count that is not positive is
    // never lowered, so that reply stays in front and replies queued behind it are not reached.
    Reply &front = it->second.front();
    Reply r = front;
    if (front.times > 0 && --front.times == 0)
        it->second.pop_front();
    return r;
}

const bool registered = [] {
    register_protocol(
        AF_INET, 0,
        [](int domain, int type, int protocol) -> std::unique_ptr<Socket> {
            return std::make_unique<IoctlSocket>(domain, type, protocol);
        },
        SOCK_DGRAM);
    register_reset([] {
        g_script.clear();
        g_calls.clear();
    });
    return true;
}();

} // namespace

NORWIX_SIM_ANCHOR(norwix_sim_driver_anchor);

void script(unsigned long request, Reply reply)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    g_script[request].push_back(std::move(reply));
}

namespace {
std::vector<Call> calls_if(bool (*keep)(const Call &, unsigned long), unsigned long request)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    std::vector<Call> out;
    for (const Call &c : g_calls)
        if (keep(c, request))
            out.push_back(c);
    return out;
}
} // namespace

std::vector<Call> calls()
{
    return calls_if([](const Call &c, unsigned long) { return c.request != kSiocgiwpriv; }, 0);
}

std::vector<Call> calls(unsigned long request)
{
    return calls_if([](const Call &c, unsigned long r) { return c.request == r; }, request);
}

Bytes vendor_private_args(int others)
{
    struct Args {
        uint32_t cmd;
        uint16_t set_args;
        uint16_t get_args;
        char name[16];
    };
    static_assert(sizeof(Args) == kPrivArgsLen);
    constexpr uint16_t kTypeByte = 0x1000, kTypeInt = 0x4000;
    std::vector<Args> args;
    // Sub-ioctls of one number, as vendor drivers list their many commands.
    for (int i = 0; i < others; i++)
        args.push_back({0x8BE0, 0, static_cast<uint16_t>(kTypeInt | 1), "vendor_cmd"});
    args.push_back({static_cast<uint32_t>(kSetInnav), kTypeByte | 70, 0, "set_innav"});
    args.push_back({static_cast<uint32_t>(kGetMeasure), 0, kTypeInt | 2047, "get_measure"});
    const auto *p = reinterpret_cast<const uint8_t *>(args.data());
    return Bytes(p, p + args.size() * sizeof(Args));
}

Bytes meas_success_packet() { return rtnl::wireless_packet(rtnl::custom_event("TAVO: OEM-DATA-REQ-SUCCESS")); }
Bytes scan_done_packet() { return rtnl::wireless_packet(rtnl::scan_event()); }

int IoctlSocket::on_ioctl(unsigned long request, void *arg)
{
    if (request < kWirelessFirst || request > kWirelessLast)
        return Socket::on_ioctl(request, arg);
    if (arg == nullptr)
        return -EFAULT;
    auto *iwr = static_cast<IwReq *>(arg);

    Call call{};
    call.request = request;
    call.ifname.assign(iwr->name, strnlen(iwr->name, sizeof iwr->name));
    call.length = iwr->data.length;
    call.flags = iwr->data.flags;
    if (carries_data_to_driver(request) && iwr->data.pointer != nullptr) {
        const auto *p = static_cast<const uint8_t *>(iwr->data.pointer);
        call.given.assign(p, p + iwr->data.length);
    }
    call.at_ms = now_ms();

    const Reply reply = next_reply(request);
    call.err = reply.err;
    g_calls.push_back(call);
    for (const Scheduled &e : reply.events) {
        if (call.ifname == "wlan0" || call.ifname.empty())
            rtnl::broadcast_after_ms(e.delay_ms, e.packet, e.sender);
        else
            rtnl::broadcast_after_ms(e.delay_ms,
                                     rtnl::moved_to_interface(e.packet, "wlan0", call.ifname,
                                                              static_cast<int32_t>(interface_index(call.ifname))),
                                     e.sender);
    }
    if (reply.err != 0)
        return -reply.err;

    // SIOCGIWPRIV counts iw_priv_args entries both ways, as the kernel's
    // wext core does: the caller's length is the room it has, in entries; a
    // list longer than that is E2BIG (the length not written back), else
    // the whole list is copied and its count written back.
    if (request == kSiocgiwpriv && reply.length == -1) {
        const size_t entries = reply.data.size() / kPrivArgsLen;
        if (entries > iwr->data.length)
            return -E2BIG;
        if (iwr->data.pointer != nullptr && !reply.data.empty())
            std::memcpy(iwr->data.pointer, reply.data.data(), entries * kPrivArgsLen);
        iwr->data.length = static_cast<uint16_t>(entries);
        return reply.result;
    }
    if (!reply.data.empty() && iwr->data.pointer != nullptr) {
        const size_t n = std::min<size_t>(reply.data.size(), iwr->data.length);
        std::memcpy(iwr->data.pointer, reply.data.data(), n);
    }
    // A read tells how much it wrote; a request's length is left as given.
    if (reply.length >= 0)
        iwr->data.length = static_cast<uint16_t>(reply.length);
    else if (reply.length != kLengthAsGiven && !carries_data_to_driver(request))
        iwr->data.length = static_cast<uint16_t>(std::min<size_t>(reply.data.size(), iwr->data.length));
    return reply.result;
}

} // namespace sim::driver
