// The nl80211 family of the simulated kernel.
#include "nl80211.h"

#include <algorithm>
#include <memory>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

// Plays the kernel's side of nl80211 for tests, answering requests from scripts. on_request
// records a request and hands it to a handler: a trigger takes a script, marks the wiphy as
// scanning and schedules events with after_ms, while a scan dump installs a callback that builds
// datagrams as the reader takes them. The two meet in scans_, which keeps one scan per wiphy, and
// in generation_, which rises when a scan of the wireless interface's wiphy starts or ends, so a
// dump read across that moment is marked as interrupted. Scans by other processes go through the
// same state and can make a trigger busy.
NORWIX_SIM_ANCHOR(norwix_sim_nl80211_anchor);

namespace sim::nl80211 {
namespace {

// Multicast groups of nl80211 in the kernel's order; the ids are the kernel's
// to choose.
std::vector<genl::Group> default_groups()
{
    return {{"config", 5}, {"scan", 6}, {"regulatory", 7}, {"mlme", 8}, {"vendor", 9}, {"nan", 10}};
}

std::shared_ptr<Kernel> &instance()
{
    // The pointer is allocated once and not deleted, so the kernel stays usable while other static
    // objects are destroyed at exit. Being a function-local static, it is built on first use,
    // whichever static initialiser asks first.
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
    // %x stores an unsigned int, so the six values are read into wider temporaries and narrowed to
    // bytes afterwards.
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
    // The length field is a single byte, so a body may have at most 255 bytes for the element to
    // parse back correctly.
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
    // Identifier 0 is the SSID element: "net" becomes 00 03 6e 65 74, and an empty name becomes 00
    // 00, a present element with no body.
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
    b.from_beacon = true;
    b.beacon_interval = 100;
    b.capability = 0x0401;
    b.frequency = frequency_mhz;
    b.frequency_offset = 0;
    b.chan_width = NL80211_BSS_CHAN_WIDTH_20;
    // A fixed age of 0 makes the BSS look heard at the very moment of the dump, however late that
    // is. Set last_seen_ms instead to let it age with virtual time.
    b.seen_ms_ago = 0;
    b.boottime = true;
    b.signal_mbm = signal_mbm;
    return b;
}

Bytes bss_message(const Bss &b, uint32_t seq, uint32_t port, uint16_t flags)
{
    return bss_message(b, seq, port, flags, kernel().generation());
}

Bytes bss_message(const Bss &b, uint32_t seq, uint32_t port, uint16_t flags, uint32_t generation)
{
    // A BSS is reported under wireless_interface even when the dump named another device of the
    // same wiphy, such as p2p0.
    const Wdev w = kernel().wdev(kernel().wireless_interface);
    nl::Message m(Kernel::kFamilyId, static_cast<uint16_t>(flags | (b.dump_intr ? NLM_F_DUMP_INTR : 0)), seq, port);
    m.genl(NL80211_CMD_NEW_SCAN_RESULTS, Kernel::kVersion);
    m.put_u32(NL80211_ATTR_GENERATION, generation);
    if (!b.without_ifindex)
        m.put_u32(NL80211_ATTR_IFINDEX, b.ifindex ? *b.ifindex : interface_index(w.name));
    m.put_u64(NL80211_ATTR_WDEV, w.id);
    // Returning before the nest is opened leaves a well-formed message with just the generation,
    // the wdev and, unless left out, the interface index.
    if (b.without_bss_attr)
        return m.bytes();
    m.begin_nest(NL80211_ATTR_BSS);
    if (b.bssid)
        m.put(NL80211_BSS_BSSID, *b.bssid);
    if (b.presp_data)
        m.put_flag(NL80211_BSS_PRESP_DATA);
    if (b.tsf)
        m.put_u64(NL80211_BSS_TSF, *b.tsf);
    if (b.ies)
        m.put(NL80211_BSS_INFORMATION_ELEMENTS, *b.ies);
    if (b.from_beacon || b.beacon_tsf || b.beacon_ies) {
        // When only beacon_ies is set, the TSF falls back to tsf and then to 0, because the
        // beacon's elements are not sent without a beacon TSF before them.
        m.put_u64(NL80211_BSS_BEACON_TSF, b.beacon_tsf ? *b.beacon_tsf : b.tsf.value_or(0));
        const Bytes *beacon = b.beacon_ies ? &*b.beacon_ies : b.ies ? &*b.ies : nullptr;
        // The kernel leaves out empty elements.
        if (beacon != nullptr && !beacon->empty())
            m.put(NL80211_BSS_BEACON_IES, *beacon);
    }
    if (b.beacon_interval)
        m.put_u16(NL80211_BSS_BEACON_INTERVAL, *b.beacon_interval);
    if (b.capability)
        m.put_u16(NL80211_BSS_CAPABILITY, *b.capability);
    if (b.frequency)
        m.put_u32(NL80211_BSS_FREQUENCY, *b.frequency);
    if (b.frequency_offset)
        m.put_u32(NL80211_BSS_FREQUENCY_OFFSET, *b.frequency_offset);
    if (b.chan_width)
        m.put_u32(NL80211_BSS_CHAN_WIDTH, *b.chan_width);
    // The age as the kernel counts it when it puts the message.
    const uint64_t now = now_ms();
    // Holds the time last heard, which the boottime attribute further down needs; it stays unset
    // when the BSS gives neither kind of age.
    std::optional<uint64_t> heard_ms;
    if (b.last_seen_ms) {
        // The clamp keeps a time in the future from wrapping the unsigned subtraction; such a BSS
        // gets age 0. With now = 5000 and last_seen_ms = 4200 the age is 800 ms and the boottime
        // 4200000000 ns.
        heard_ms = std::min(*b.last_seen_ms, now);
        m.put_u32(NL80211_BSS_SEEN_MS_AGO, static_cast<uint32_t>(now - *heard_ms));
    } else if (b.seen_ms_ago) {
        // An age greater than the clock's reading gives time 0 instead of wrapping, while the age
        // itself is sent as scripted: with now = 1000 and seen_ms_ago = 3000, the boottime is 0
        // and the age 3000.
        heard_ms = now - std::min<uint64_t>(*b.seen_ms_ago, now);
        m.put_u32(NL80211_BSS_SEEN_MS_AGO, *b.seen_ms_ago);
    }
    if (b.boottime && heard_ms)
        m.put_u64(NL80211_BSS_LAST_SEEN_BOOTTIME, *heard_ms * 1000000u);
    // Signed mBm travels as its two's complement bits: -5000 is sent as 0xFFFFEC78, and the reader
    // casts it back.
    if (b.signal_mbm)
        m.put_u32(NL80211_BSS_SIGNAL_MBM, static_cast<uint32_t>(*b.signal_mbm));
    if (b.signal_unspec)
        m.put_u8(NL80211_BSS_SIGNAL_UNSPEC, *b.signal_unspec);
    if (b.status)
        m.put_u32(NL80211_BSS_STATUS, *b.status);
    // These go in before end_nest, so they land inside NL80211_ATTR_BSS. A type already put above
    // appears twice, which lets a test send duplicates.
    for (const auto &[type, payload] : b.extra)
        m.put(type, payload);
    m.end_nest();
    return m.bytes();
}

namespace {

std::vector<Wdev> default_wdevs()
{
    // The upper half of a wdev id is the wiphy and the lower half the device within it, so wlan1
    // has id 0x100000001. The first four share wiphy 0, and so share its scan state.
    return {{"wlan0", 0, 1, true},
            {"p2p0", 0, 2, true},
            {"p2p-dev-wlan0", 0, 3, false},
            {"wlan0s", 0, 4, true},
            {"wlan1", 1, (uint64_t{1} << 32) | 1, true}};
}

// 2.4 GHz channels 1-13 and the 5 GHz channels without radar rules.
std::vector<uint32_t> default_channels()
{
    std::vector<uint32_t> c;
    // Gives 13 frequencies, 2412 to 2472 in steps of 5; with the nine below, a scan that names no
    // frequencies covers 22 channels.
    for (uint32_t f = 2412; f <= 2472; f += 5)
        c.push_back(f);
    for (uint32_t f : {5180u, 5200u, 5220u, 5240u, 5745u, 5765u, 5785u, 5805u, 5825u})
        c.push_back(f);
    return c;
}

// The nests of the scan request as nl80211_add_scan_req writes them:
// entries numbered from 0.
Bytes nest_payload(const nl::Message &m)
{
    // bytes() returns a new vector on each call, so both iterators must come from this one copy.
    // The message's type does not matter, since its header is cut off.
    const Bytes b = m.bytes();
    return Bytes(b.begin() + NLMSG_HDRLEN, b.end());
}

Bytes ssid_nest(const std::vector<std::span<const uint8_t>> &ssids)
{
    // An empty SSID still yields an attribute of four header bytes, which is how a wildcard scan
    // differs from an empty list, whose payload has no bytes at all.
    nl::Message m(0);
    for (size_t i = 0; i < ssids.size(); i++)
        m.put(static_cast<uint16_t>(i), ssids[i]);
    return nest_payload(m);
}

Bytes freq_nest(const std::vector<uint32_t> &freqs)
{
    // An entry takes 8 bytes, a 4-byte header and the frequency, so three channels give a payload
    // of 24 bytes.
    nl::Message m(0);
    for (size_t i = 0; i < freqs.size(); i++)
        m.put_u32(static_cast<uint16_t>(i), freqs[i]);
    return nest_payload(m);
}

bool ends_scan(uint8_t cmd) { return cmd == NL80211_CMD_NEW_SCAN_RESULTS || cmd == NL80211_CMD_SCAN_ABORTED; }

} // namespace

Kernel::Kernel() : Family("nl80211", kFamilyId, kVersion, NL80211_ATTR_MAX, default_groups())
{
    // These are the four commands on_request dispatches; keep the two in step when adding one.
    ops = {NL80211_CMD_GET_INTERFACE, NL80211_CMD_GET_SCAN, NL80211_CMD_TRIGGER_SCAN, NL80211_CMD_ABORT_SCAN};
    wdevs_ = default_wdevs();
    channels = default_channels();
}

Kernel &kernel() { return *instance(); }

void Kernel::reset()
{
    trigger_scripts_ = {};
    dump_scripts_ = {};
    triggers_.clear();
    dumps_.clear();
    requests_.clear();
    aborts_.clear();
    wdevs_ = default_wdevs();
    down_.clear();
    scans_.clear();
    scan_serial_ = 0;
    generation_ = 1;
    events_delivered_ = 0;
    wireless_interface = "wlan0";
    unprivileged = false;
    channels = default_channels();
    groups = default_groups();
    // A test may have removed the family, so it is added back, after its groups have been
    // restored. This runs whether or not the family was removed.
    set_present(true);
}

template <class T> void Kernel::Scripts<T>::push(T t)
{
    // A lone script that has already answered is staying on only as the fallback, so a new one
    // replaces it. One that has not been taken yet is kept and goes first.
    if (last_used && queue.size() == 1)
        queue.clear();
    last_used = false;
    queue.push_back(std::move(t));
}

template <class T> T Kernel::Scripts<T>::take()
{
    if (queue.empty())
        return T{};
    // The front is removed only while another waits behind it. With A and B queued, successive
    // calls return A, B, B, B; with nothing queued they return a default T, which for a trigger
    // means an ACK and results after 1200 ms.
    T t = queue.front();
    if (queue.size() > 1)
        queue.erase(queue.begin());
    else
        last_used = true;
    return t;
}

// Looks at the next script without using it up, so get_scan can choose how to report a failed dump
// and leave the script for a later one.
template <class T> T Kernel::Scripts<T>::peek() const { return queue.empty() ? T{} : queue.front(); }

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

void Kernel::add_wdev(Wdev w)
{
    std::lock_guard g(lock());
    for (Wdev &x : wdevs_)
        if (x.name == w.name) {
            // Replacing in place keeps the device's position, which matters because named_device
            // returns the first match.
            x = std::move(w);
            return;
        }
    wdevs_.push_back(std::move(w));
}

Wdev Kernel::wdev(const std::string &dev) const
{
    // Callers such as scanning() and send_event() already hold this lock when they come here, so
    // it has to allow the same thread to take it again.
    std::lock_guard g(lock());
    uint32_t top = 0;
    for (const Wdev &x : wdevs_) {
        if (x.name == dev)
            return x;
        top = std::max(top, x.wiphy);
    }
    // The made-up device gets a wiphy above the known ones: with the default list that is wiphy 2
    // and id 0x200000001. It is not added to wdevs_, so named_device does not find it.
    return Wdev{dev, top + 1, (uint64_t{top + 1} << 32) | 1, true};
}

void Kernel::set_up(const std::string &interface, bool up)
{
    // Only down interfaces are stored, so a name never mentioned counts as up.
    std::lock_guard g(lock());
    if (up)
        down_.erase(interface);
    else
        down_.insert(interface);
}

bool Kernel::is_up(const std::string &interface) const { return down_.count(interface) == 0; }

bool Kernel::scanning(const std::string &interface) const
{
    std::lock_guard g(lock());
    // The lookup goes by wiphy, so a scan on p2p-dev-wlan0 makes wlan0 busy too.
    auto it = scans_.find(wdev(interface).wiphy);
    return it != scans_.end() && it->second.running;
}

uint32_t Kernel::ifindex() const { return interface_index(wireless_interface); }

void Kernel::scan_started(uint32_t wiphy, Bytes ssids, Bytes freqs)
{
    ScanReq &r = scans_[wiphy];
    r.running = true;
    // The new serial lets a callback scheduled for an earlier scan notice that a later one has
    // replaced it.
    r.serial = ++scan_serial_;
    r.ssids = std::move(ssids);
    r.freqs = std::move(freqs);
    if (wiphy == wdev(wireless_interface).wiphy)
        generation_++;
}

void Kernel::scan_ended(uint32_t wiphy)
{
    auto it = scans_.find(wiphy);
    // Ending a scan that is not running changes nothing, so a repeated end does not raise the
    // generation a second time.
    if (it == scans_.end() || !it->second.running)
        return;
    // The entry itself stays in the map, so later events can still echo the request's SSIDs and
    // frequencies.
    it->second.running = false;
    it->second.aborted = false;
    // The results change the BSS list.
    if (wiphy == wdev(wireless_interface).wiphy)
        generation_++;
}

Bytes Kernel::event_message(const Wdev &w, uint8_t cmd) const
{
    nl::Message m(kFamilyId, 0, 0, 0);
    m.genl(cmd, kVersion);
    m.put_u32(NL80211_ATTR_WIPHY, w.wiphy);
    if (cmd == NL80211_CMD_SCHED_SCAN_RESULTS || cmd == NL80211_CMD_SCHED_SCAN_STOPPED) {
        m.put_u32(NL80211_ATTR_IFINDEX, interface_index(w.name));
        m.put_u64(NL80211_ATTR_COOKIE, 0);
        return m.bytes();
    }
    if (w.netdev)
        m.put_u32(NL80211_ATTR_IFINDEX, interface_index(w.name));
    m.put_u64(NL80211_ATTR_WDEV, w.id);
    if (cmd == NL80211_CMD_TRIGGER_SCAN || ends_scan(cmd)) {
        // The request of the wiphy's scan (the one ending, for an end).
        auto it = scans_.find(w.wiphy);
        // A wiphy that has not scanned yet has no entry, and its events then go out without the
        // two request attributes.
        if (it != scans_.end()) {
            m.put(NL80211_ATTR_SCAN_SSIDS, it->second.ssids);
            m.put(NL80211_ATTR_SCAN_FREQUENCIES, it->second.freqs);
        }
    }
    return m.bytes();
}

int Kernel::send_event(const std::vector<uint8_t> &cmds)
{
    std::lock_guard g(lock());
    const Wdev w = wdev(wireless_interface);
    Bytes datagram;
    bool end = false;
    for (uint8_t cmd : cmds) {
        const Bytes b = event_message(w, cmd);
        datagram.insert(datagram.end(), b.begin(), b.end());
        end = end || ends_scan(cmd);
    }
    // Done once for the whole datagram, however many ending commands it holds, and before the
    // multicast, so the wiphy is already free when members receive the event.
    if (end)
        scan_ended(w.wiphy);
    const int n = genl::multicast(*this, "scan", datagram);
    // Adds the multicast's result per datagram, not per command: two commands sent together count
    // once for each member reached.
    events_delivered_ += n;
    return n;
}

int Kernel::send_event_from(const std::string &interface, uint8_t cmd)
{
    std::lock_guard g(lock());
    // Leaves the scan state alone, even for an ending command; callers that mean to end a scan
    // call scan_ended themselves. Noise on a scanning device therefore does not release it.
    const Bytes b = event_message(wdev(interface), cmd);
    const int n = genl::multicast(*this, "scan", b);
    events_delivered_ += n;
    return n;
}

void Kernel::noise(Noise n)
{
    std::lock_guard g(lock());
    // Without commands there is nothing to send, and the modulo below would divide by zero.
    if (n.cmds.empty())
        return;
    for (unsigned i = 0; i < n.count; i++) {
        const uint8_t cmd = n.cmds[i % n.cmds.size()];
        // With start_ms = 500, every_ms = 1000, count = 3 and the default commands, a trigger
        // event goes out at 500, results at 1500 and a trigger at 2500. The casts widen the sum to
        // 64 bits so that long schedules do not wrap.
        after_ms(uint64_t{n.start_ms} + uint64_t{i} * n.every_ms,
                 [this, dev = n.interface, cmd] { send_event_from(dev, cmd); });
    }
}

OtherScan p2p_find(uint32_t start_ms, unsigned count)
{
    // A search takes 120 of each 400 ms, which leaves 280 ms in which a trigger on wlan0 can
    // succeed.
    return {.interface = "p2p-dev-wlan0",
            .start_ms = start_ms,
            .duration_ms = 120,
            .frequencies = {2412, 2437, 2462},
            .count = count,
            .every_ms = 400};
}

void Kernel::other_scan(OtherScan s)
{
    std::lock_guard g(lock());
    // Repeats are scheduled as separate single scans, so the recursion goes one level deep. With
    // start_ms = 0, every_ms = 400 and count = 3 they start at 0, 400 and 800, and a refused one
    // does not affect the others.
    for (unsigned i = 1; i < s.count; i++) {
        OtherScan next = s;
        next.count = 1;
        next.start_ms = s.start_ms + i * s.every_ms;
        other_scan(next);
    }
    // The serial is not known until the scan starts, so both callbacks share this slot; it stays 0
    // when the start is refused.
    auto serial = std::make_shared<uint64_t>(0);
    after_ms(s.start_ms, [this, s, serial] {
        // The device is looked up when the scan starts, not when it is scheduled, so an add_wdev
        // made in between counts.
        const Wdev w = wdev(s.interface);
        if (scanning(s.interface))
            return; // the other process's trigger is refused with -EBUSY
        // An active scan for any network: one wildcard (empty) SSID.
        scan_started(w.wiphy, ssid_nest({std::span<const uint8_t>{}}),
                     freq_nest(s.frequencies.empty() ? channels : s.frequencies));
        *serial = scans_[w.wiphy].serial;
        // Sent after scan_started so that the event echoes this scan's SSIDs and frequencies, not
        // those of the one before.
        send_event_from(s.interface, NL80211_CMD_TRIGGER_SCAN);
        after_ms(s.duration_ms, [this, s, serial, wiphy = w.wiphy] {
            auto it = scans_.find(wiphy);
            // The scan may have been aborted meanwhile, or another may have taken the wiphy; the
            // serial keeps this callback from ending that later scan.
            if (it == scans_.end() || !it->second.running || it->second.serial != *serial)
                return;
            send_event_from(s.interface, s.aborted ? NL80211_CMD_SCAN_ABORTED : NL80211_CMD_NEW_SCAN_RESULTS);
            scan_ended(wiphy);
        });
    });
}

int Kernel::on_request(genl::GenlSocket &sock, const nl::Request &req, uint8_t cmd, std::span<const uint8_t> attrs)
{
    // Recorded before dispatch, so requests() also holds those that are refused or unsupported.
    requests_.push_back(req);
    switch (cmd) {
    case NL80211_CMD_TRIGGER_SCAN:
        return trigger_scan(sock, req, attrs);
    case NL80211_CMD_GET_SCAN:
        return get_scan(sock, req, attrs);
    case NL80211_CMD_GET_INTERFACE:
        return get_interface(sock, req, attrs);
    case NL80211_CMD_ABORT_SCAN:
        aborts_.push_back(req);
        return abort_scan(attrs);
    default:
        return -EOPNOTSUPP;
    }
}

const Wdev *Kernel::named_device(std::span<const uint8_t> attrs) const
{
    // The result points into wdevs_, so it must not be kept across add_wdev, which may move the
    // elements.
    const auto idx = nl::find_attr(attrs, NL80211_ATTR_IFINDEX);
    const auto id = nl::find_attr(attrs, NL80211_ATTR_WDEV);
    for (const Wdev &w : wdevs_) {
        // An index matches only a netdev that exists at present: index 0 means there is no such
        // interface, so a request for 0 finds nothing. When both attributes are given, they must
        // name the same device.
        if (idx && !(w.netdev && interface_index(w.name) != 0 && idx->u32() == interface_index(w.name)))
            continue;
        if (id && id->u64() != w.id)
            continue;
        if (idx || id)
            return &w;
    }
    return nullptr;
}

int Kernel::check_device(std::span<const uint8_t> attrs, bool radio_wide) const
{
    const auto idx = nl::find_attr(attrs, NL80211_ATTR_IFINDEX);
    const auto id = nl::find_attr(attrs, NL80211_ATTR_WDEV);
    if (!idx && !id)
        return -EINVAL;
    const Wdev w = wdev(wireless_interface);
    // A dump lists the whole wiphy, so it may name a sibling: with wlan0 as the wireless
    // interface, wdev 2 (p2p0) passes here. A trigger leaves radio_wide off and must name the
    // wireless interface itself.
    if (const Wdev *named = radio_wide ? named_device(attrs) : nullptr; named != nullptr && named->wiphy == w.wiphy)
        return 0;
    // Checked even when the request names just the wdev, so a vanished interface gives -ENODEV
    // although the id would match.
    if (ifindex() == 0)
        return -ENODEV;
    if (idx && idx->u32() != ifindex())
        return -ENODEV;
    if (id && id->u64() != w.id)
        return -ENODEV;
    return 0;
}

int Kernel::trigger_scan(genl::GenlSocket &, const nl::Request &req, std::span<const uint8_t> attrs)
{
    // Recorded before the checks, so triggers() counts refused attempts as well.
    triggers_.push_back(req);
    // In the kernel's order: generic netlink's permission check, the
    // device (pre_doit), the interface running, a scan of the wiphy in
    // progress (rdev->scan_req), then the driver.
    if (unprivileged)
        return -EPERM;
    if (int e = check_device(attrs))
        return e;
    if (!is_up(wireless_interface))
        return -ENETDOWN;
    if (scanning(wireless_interface))
        return -EBUSY;
    // Taken after the checks, so a trigger refused for permission, device or a busy wiphy leaves
    // its script for the next attempt.
    const Trigger t = trigger_scripts_.take();
    if (t.silent)
        return nl::NetlinkSocket::kNoAck;
    if (t.error != 0)
        return t.error;
    // The spans point into the request's own bytes, which live until this call returns; ssid_nest
    // copies them before then.
    std::vector<std::span<const uint8_t>> ssids;
    if (const auto n = nl::find_attr(attrs, NL80211_ATTR_SCAN_SSIDS))
        for (const nl::Attr &a : nl::parse_attrs(n->data))
            ssids.push_back(a.data);
    std::vector<uint32_t> freqs;
    if (const auto f = nl::find_attr(attrs, NL80211_ATTR_SCAN_FREQUENCIES))
        for (const nl::Attr &a : nl::parse_attrs(f->data))
            freqs.push_back(a.u32());
    const uint32_t wiphy = wdev(wireless_interface).wiphy;
    // Without an ending event nothing would ever release the wiphy, so such a script must not hold
    // it.
    const bool holds = std::any_of(t.events.begin(), t.events.end(), [](const Event &e) {
        return std::any_of(e.cmds.begin(), e.cmds.end(), ends_scan);
    });
    scan_started(wiphy, ssid_nest(ssids), freq_nest(freqs.empty() ? channels : freqs));
    // The kernel announces the start to the group at once.
    send_event({NL80211_CMD_TRIGGER_SCAN});
    // Cleared after the start has been recorded and announced, so events still echo the request
    // while the next trigger is not refused as busy.
    if (!holds)
        scans_[wiphy].running = false;
    const uint64_t serial = scans_[wiphy].serial;
    for (const Event &e : t.events) {
        if (e.before_ack) {
            send_event(e.cmds);
            continue;
        }
        // The script t is gone when the callback runs, so the callback gets its own copy of the
        // commands.
        const std::vector<uint8_t> cmds = e.cmds;
        after_ms(e.after_ms, [this, cmds, serial, wiphy] {
            // An aborted scan sends nothing more.
            const ScanReq &r = scans_[wiphy];
            // The events stop only for an aborted scan. One that ended normally lets the remaining
            // events through, so a script can send more after the results.
            if (r.serial == serial && !r.running && r.aborted)
                return;
            send_event(cmds);
        });
    }
    return 0;
}

int Kernel::abort_scan(std::span<const uint8_t> attrs)
{
    const Wdev *w = named_device(attrs);
    if (w == nullptr)
        return -ENODEV;
    auto it = scans_.find(w->wiphy);
    // A wiphy that never scanned and one whose scan is over give the same answer, -ENOENT.
    if (it == scans_.end() || !it->second.running)
        return -ENOENT;
    send_event_from(w->name, NL80211_CMD_SCAN_ABORTED);
    scan_ended(w->wiphy);
    // Must follow scan_ended, which clears the flag. The trigger's pending callbacks look at it to
    // stay silent, and the iterator remains valid because ending a scan erases nothing.
    it->second.aborted = true;
    return 0;
}

int Kernel::get_interface(genl::GenlSocket &sock, const nl::Request &req, std::span<const uint8_t> attrs)
{
    // Checked here because named_device returns null both for a request that names nothing and for
    // an unknown device, and the two get different errors.
    if (!nl::find_attr(attrs, NL80211_ATTR_IFINDEX) && !nl::find_attr(attrs, NL80211_ATTR_WDEV))
        return -EINVAL;
    const Wdev *w = named_device(attrs);
    if (w == nullptr)
        return -ENODEV;
    // As nl80211_send_iface: the interface's index and name (a netdev's),
    // its type, wiphy and wdev.
    nl::Message m(kFamilyId, 0, req.hdr.nlmsg_seq, sock.port());
    m.genl(NL80211_CMD_NEW_INTERFACE, kVersion);
    if (w->netdev) {
        m.put_u32(NL80211_ATTR_IFINDEX, interface_index(w->name));
        m.put_string(NL80211_ATTR_IFNAME, w->name);
    }
    m.put_u32(NL80211_ATTR_IFTYPE, w->netdev ? NL80211_IFTYPE_STATION : NL80211_IFTYPE_P2P_DEVICE);
    m.put_u32(NL80211_ATTR_WIPHY, w->wiphy);
    m.put_u64(NL80211_ATTR_WDEV, w->id);
    // The reply is queued before the handler returns 0, so an ACK, if the request asked for one,
    // comes after it.
    sock.reply(m.bytes());
    return 0;
}

int Kernel::get_scan(genl::GenlSocket &sock, const nl::Request &req, std::span<const uint8_t> attrs)
{
    dumps_.push_back(req);
    // Only dumps are served, but the request is already in dumps_ by now.
    if (!(req.hdr.nlmsg_flags & NLM_F_DUMP))
        return -EOPNOTSUPP;
    const uint32_t seq = req.hdr.nlmsg_seq;
    const uint32_t port = sock.port();
    // A dump of a down interface answers as of any other: nl80211_dump_scan
    // does not look at the interface's state.
    if (int e = check_device(attrs, true)) {
        // Returning the error gives an NLMSG_ERROR reply; otherwise the dump starts and its single
        // datagram is a DONE with the negative errno.
        if (dump_scripts_.peek().failure_as_error)
            return e;
        // The dumpit's error goes into the DONE (dump_done_errno).
        sock.start_dump([seq, port, e](size_t, size_t) {
            return nl::NetlinkSocket::Fill{nl::done_message(seq, port, e), true};
        });
        return nl::NetlinkSocket::kNoAck;
    }

    struct State {
        Dump d;
        nl::Request req;
        uint32_t seq, port;
        size_t next = 0;      // BSS messages put
        uint32_t prev_seq = 0; // the kernel's cb->prev_seq
    };
    // The callback runs again after this function has returned, so its progress and a copy of the
    // request live on the heap, shared by copies of the callback.
    auto st = std::make_shared<State>(State{dump_scripts_.take(), req, seq, port});
    sock.start_dump([this, st](size_t room, size_t index) {
        Dump &d = st->d;
        if (index > 0)
            for (const DumpEvent &e : d.events)
                if (e.after_datagram + 1 == index)
                    for (uint8_t cmd : e.cmds)
                        send_event_from(e.interface, cmd);
        if (d.datagram_bytes)
            room = *d.datagram_bytes;
        // nl80211_dump_scan takes the generation once per call and
        // nl_dump_check_consistent marks the first message put after it
        // changed.
        if (index == 0)
            for (size_t k : d.list_changes_after)
                if (k == 0)
                    generation_++;
        // Read once per call. A change scripted for k = 0 has just been applied, but prev_seq is
        // still 0 then, so it raises the reported generation without marking a message.
        const uint32_t cb_seq = generation_;
        // With list_changes_after = {3} and four messages in the first datagram, the generation
        // rises once that datagram is complete, so the mark falls on message 5, the first of the
        // next call. A prev_seq of 0 means nothing has been put yet.
        const bool changed = st->prev_seq != 0 && st->prev_seq != cb_seq;
        nl::NetlinkSocket::Fill f;
        const size_t first = st->next;
        while (st->next < d.bss.size()) {
            Bss b = d.bss[st->next];
            const bool intr = (changed && st->next == first) || b.dump_intr || d.dump_intr;
            b.dump_intr = false;
            const Bytes m = bss_message(b, st->seq, st->port, NLM_F_MULTI | (intr ? NLM_F_DUMP_INTR : 0), generation_);
            // The first message goes in whatever its size, so a call always makes progress. With
            // room 3776 and messages of 500 bytes, seven fit (3500) and the eighth waits.
            if (!f.datagram.empty() && (room == 0 || f.datagram.size() + m.size() > room))
                break;
            f.datagram.insert(f.datagram.end(), m.begin(), m.end());
            st->prev_seq = cb_seq;
            st->next++;
        }
        // The list changes once this call has let go of it.
        for (size_t k : d.list_changes_after)
            if (k > first && k <= st->next)
                generation_++;
        // Messages normally go out alone and the end follows on the next call, which finds nothing
        // left to list. An empty dump skips this and ends in its first datagram.
        if (!f.datagram.empty() && !(d.end_with_last && st->next == d.bss.size()))
            return f;
        Bytes end;
        switch (d.end) {
        case DumpEnd::Done: {
            // Compared afresh because prev_seq was updated by the messages of this call: a DONE
            // packed with them is not marked, while one in its own datagram is marked if the list
            // changed after the last message.
            const bool intr = st->prev_seq != 0 && st->prev_seq != cb_seq;
            end = nl::done_message(st->seq, st->port, d.done_value, intr ? NLM_F_DUMP_INTR : 0);
            break;
        }
        case DumpEnd::Ack: end = nl::error_message(st->req, 0, st->port); break;
        case DumpEnd::Error: end = nl::error_message(st->req, d.error, st->port); break;
        // `end` stays empty, yet the dump still finishes because last is set below.
        case DumpEnd::Nothing: break;
        }
        // next is already at the end of the list, so the following call adds no messages and sends
        // the end alone. With room 0 there is no limit to test, so the end joins the last message.
        if (!f.datagram.empty() && room != 0 && f.datagram.size() + end.size() > room)
            return f; // no room left: the end comes on the next call
        f.datagram.insert(f.datagram.end(), end.begin(), end.end());
        f.last = true;
        return f;
    });
    // The dump's own end message closes the exchange, so no ACK may be added.
    return nl::NetlinkSocket::kNoAck;
}

} // namespace sim::nl80211
