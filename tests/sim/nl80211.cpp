// The nl80211 family of the simulated kernel.
#include "nl80211.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

NORWIX_SIM_ANCHOR(norwix_sim_nl80211_anchor);

namespace sim::nl80211 {
namespace {

// Multicast groups of nl80211 in the kernel's order; the ids are the kernel's
// to choose.
std::vector<genl::Group> default_groups()
{
    return {{"config", 5}, {"scan", 6}, {"regulatory", 7}, {"mlme", 8}, {"vendor", 9}, {"nan", 10}};
}

constexpr uint64_t kWdevId = 1;
constexpr uint32_t kWiphy = 0;

std::shared_ptr<Kernel> &instance()
{
    static auto *k = new std::shared_ptr<Kernel>(std::make_shared<Kernel>());
    return *k;
}

[[maybe_unused]] const bool registered = [] {
    genl::add_family(instance());
    register_reset([] { kernel().reset(); });
    return true;
}();

} // namespace

Mac mac(const char *text)
{
    Mac m{};
    unsigned v[6];
    if (std::sscanf(text, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) {
        std::fprintf(stderr, "sim: bad MAC address text %s\n", text);
        std::abort();
    }
    for (int i = 0; i < 6; i++)
        m[i] = static_cast<uint8_t>(v[i]);
    return m;
}

Bytes element(uint8_t id, std::span<const uint8_t> body)
{
    Bytes e(2 + body.size());
    e[0] = id;
    e[1] = static_cast<uint8_t>(body.size());
    std::copy(body.begin(), body.end(), e.begin() + 2);
    return e;
}

Bytes element(uint8_t id, std::initializer_list<uint8_t> body)
{
    return element(id, std::span<const uint8_t>(body.begin(), body.size()));
}

Bytes ssid_element(const std::string &ssid)
{
    return element(0, std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(ssid.data()), ssid.size()));
}

Bytes elements(std::initializer_list<Bytes> list)
{
    Bytes out;
    for (const Bytes &e : list)
        out.insert(out.end(), e.begin(), e.end());
    return out;
}

Bss ap(const char *bssid, uint32_t frequency_mhz, int32_t signal_mbm, const std::string &ssid)
{
    Bss b;
    b.bssid = mac(bssid);
    b.tsf = 1000000;
    b.ies = ssid_element(ssid);
    b.beacon_interval = 100;
    b.capability = 0x0401;
    b.frequency = frequency_mhz;
    b.seen_ms_ago = 0;
    b.signal_mbm = signal_mbm;
    return b;
}

Bytes bss_message(const Bss &b, uint32_t seq, uint32_t port, uint16_t flags)
{
    nl::Message m(Kernel::kFamilyId, static_cast<uint16_t>(flags | (b.dump_intr ? NLM_F_DUMP_INTR : 0)), seq, port);
    m.genl(NL80211_CMD_NEW_SCAN_RESULTS, Kernel::kVersion);
    m.put_u32(NL80211_ATTR_GENERATION, 1);
    if (!b.without_ifindex)
        m.put_u32(NL80211_ATTR_IFINDEX, b.ifindex ? *b.ifindex : interface_index(kernel().wireless_interface));
    m.put_u64(NL80211_ATTR_WDEV, kWdevId);
    if (b.without_bss_attr)
        return m.bytes();
    m.begin_nest(NL80211_ATTR_BSS);
    if (b.bssid)
        m.put(NL80211_BSS_BSSID, *b.bssid);
    if (b.tsf)
        m.put_u64(NL80211_BSS_TSF, *b.tsf);
    if (b.ies)
        m.put(NL80211_BSS_INFORMATION_ELEMENTS, *b.ies);
    if (b.beacon_interval)
        m.put_u16(NL80211_BSS_BEACON_INTERVAL, *b.beacon_interval);
    if (b.capability)
        m.put_u16(NL80211_BSS_CAPABILITY, *b.capability);
    if (b.frequency)
        m.put_u32(NL80211_BSS_FREQUENCY, *b.frequency);
    if (b.seen_ms_ago)
        m.put_u32(NL80211_BSS_SEEN_MS_AGO, *b.seen_ms_ago);
    if (b.signal_mbm)
        m.put_u32(NL80211_BSS_SIGNAL_MBM, static_cast<uint32_t>(*b.signal_mbm));
    if (b.signal_unspec)
        m.put_u8(NL80211_BSS_SIGNAL_UNSPEC, *b.signal_unspec);
    if (b.status)
        m.put_u32(NL80211_BSS_STATUS, *b.status);
    for (const auto &[type, payload] : b.extra)
        m.put(type, payload);
    m.end_nest();
    return m.bytes();
}

Kernel::Kernel() : Family("nl80211", kFamilyId, kVersion, NL80211_ATTR_MAX, default_groups())
{
    ops = {NL80211_CMD_GET_SCAN, NL80211_CMD_TRIGGER_SCAN};
}

Kernel &kernel() { return *instance(); }

void Kernel::reset()
{
    trigger_scripts_ = {};
    dump_scripts_ = {};
    triggers_.clear();
    dumps_.clear();
    requests_.clear();
    last_scan_ssids_.clear();
    last_scan_freqs_.clear();
    generation_ = 1;
    events_delivered_ = 0;
    wireless_interface = "wlan0";
    groups = default_groups();
    set_present(true);
}

template <class T> void Kernel::Scripts<T>::push(T t)
{
    if (last_used && queue.size() == 1)
        queue.clear();
    last_used = false;
    queue.push_back(std::move(t));
}

template <class T> T Kernel::Scripts<T>::take()
{
    if (queue.empty())
        return T{};
    T t = queue.front();
    if (queue.size() > 1)
        queue.erase(queue.begin());
    else
        last_used = true;
    return t;
}

void Kernel::script_trigger(Trigger t)
{
    std::lock_guard g(lock());
    trigger_scripts_.push(std::move(t));
}

void Kernel::script_dump(Dump d)
{
    std::lock_guard g(lock());
    dump_scripts_.push(std::move(d));
}

void Kernel::set_present(bool present)
{
    if (present)
        genl::add_family(instance());
    else
        genl::remove_family(name);
}

uint32_t Kernel::ifindex() const { return interface_index(wireless_interface); }

int Kernel::send_event(const std::vector<uint8_t> &cmds)
{
    std::lock_guard g(lock());
    Bytes datagram;
    for (uint8_t cmd : cmds) {
        nl::Message m(kFamilyId, 0, 0, 0);
        m.genl(cmd, kVersion);
        m.put_u32(NL80211_ATTR_WIPHY, kWiphy);
        m.put_u32(NL80211_ATTR_IFINDEX, ifindex());
        m.put_u64(NL80211_ATTR_WDEV, kWdevId);
        if (cmd == NL80211_CMD_TRIGGER_SCAN || cmd == NL80211_CMD_NEW_SCAN_RESULTS ||
            cmd == NL80211_CMD_SCAN_ABORTED) {
            if (!last_scan_ssids_.empty())
                m.put(NL80211_ATTR_SCAN_SSIDS, last_scan_ssids_);
            if (!last_scan_freqs_.empty())
                m.put(NL80211_ATTR_SCAN_FREQUENCIES, last_scan_freqs_);
        }
        const Bytes b = m.bytes();
        datagram.insert(datagram.end(), b.begin(), b.end());
    }
    const int n = genl::multicast(*this, "scan", datagram);
    events_delivered_ += n;
    return n;
}

int Kernel::on_request(genl::GenlSocket &sock, const nl::Request &req, uint8_t cmd, std::span<const uint8_t> attrs)
{
    requests_.push_back(req);
    switch (cmd) {
    case NL80211_CMD_TRIGGER_SCAN:
        return trigger_scan(sock, req, attrs);
    case NL80211_CMD_GET_SCAN:
        return get_scan(sock, req, attrs);
    default:
        return -EOPNOTSUPP;
    }
}

int Kernel::trigger_scan(genl::GenlSocket &, const nl::Request &req, std::span<const uint8_t> attrs)
{
    triggers_.push_back(req);
    const auto idx = nl::find_attr(attrs, NL80211_ATTR_IFINDEX);
    if (!idx)
        return -EINVAL;
    if (idx->u32() != ifindex() || ifindex() == 0)
        return -ENODEV;
    const Trigger t = trigger_scripts_.take();
    if (t.silent)
        return nl::NetlinkSocket::kNoAck;
    if (t.error != 0)
        return t.error;
    const auto ssids = nl::find_attr(attrs, NL80211_ATTR_SCAN_SSIDS);
    const auto freqs = nl::find_attr(attrs, NL80211_ATTR_SCAN_FREQUENCIES);
    last_scan_ssids_ = ssids ? Bytes(ssids->data.begin(), ssids->data.end()) : Bytes{};
    last_scan_freqs_ = freqs ? Bytes(freqs->data.begin(), freqs->data.end()) : Bytes{};
    generation_++;
    // The kernel announces the start to the group at once.
    send_event({NL80211_CMD_TRIGGER_SCAN});
    for (const Event &e : t.events) {
        const std::vector<uint8_t> cmds = e.cmds;
        after_ms(e.after_ms, [this, cmds] { send_event(cmds); });
    }
    return 0;
}

int Kernel::get_scan(genl::GenlSocket &sock, const nl::Request &req, std::span<const uint8_t> attrs)
{
    dumps_.push_back(req);
    if (!(req.hdr.nlmsg_flags & NLM_F_DUMP))
        return -EOPNOTSUPP;
    const auto idx = nl::find_attr(attrs, NL80211_ATTR_IFINDEX);
    if (!idx || idx->u32() != ifindex() || ifindex() == 0)
        return -ENODEV;
    const Dump d = dump_scripts_.take();
    const uint32_t seq = req.hdr.nlmsg_seq;
    std::vector<Bytes> msgs;
    for (Bss b : d.bss) {
        b.dump_intr = b.dump_intr || d.dump_intr;
        msgs.push_back(bss_message(b, seq, sock.port()));
    }
    switch (d.end) {
    case DumpEnd::Done: msgs.push_back(nl::done_message(seq, sock.port(), d.done_value)); break;
    case DumpEnd::Ack: msgs.push_back(nl::error_message(req, 0, sock.port())); break;
    case DumpEnd::Error: msgs.push_back(nl::error_message(req, d.error, sock.port())); break;
    case DumpEnd::Nothing: break;
    }
    sock.start_dump(nl::pack(msgs, d.datagram_bytes));
    return nl::NetlinkSocket::kNoAck;
}

} // namespace sim::nl80211
