// nl80211 in the simulated kernel: the generic netlink family "nl80211" with
// its multicast groups, NL80211_CMD_TRIGGER_SCAN (recorded, answered with an
// ACK or a scripted error, followed after a scripted delay by scan events to
// the members of the "scan" group), and NL80211_CMD_GET_SCAN dumps built from
// a scripted list of BSSs, with the scripted faults a test needs.
//
// A script reads like what the kernel does:
//
//     auto &k = sim::nl80211::kernel();
//     k.script_trigger({.events = {{1200, {NL80211_CMD_NEW_SCAN_RESULTS}}}});
//     k.script_dump({.bss = {ap1, ap2_without_bss_attr, ap3}});
//     k.script_dump({.bss = {ap1, ap2, ap3}});   // the retry finds them all
//
// Each TRIGGER_SCAN takes the next trigger script and each GET_SCAN the next
// dump script; the last one stays and answers every request after it, until
// a script added later takes its place.
// Without a script a trigger is acknowledged and NEW_SCAN_RESULTS follows
// after 1200 ms, and a dump is empty.
//
// The kernel answers as Linux 6.1 does unless a script says otherwise: a
// dump's datagrams are sized for the reader (nl::dump_room) with the DONE in
// one of its own; a dump of an unknown interface ends with a DONE holding
// -ENODEV; NLM_F_DUMP_INTR marks the first message after the BSS list
// changed; a TRIGGER_SCAN is refused with -EPERM (unprivileged), -ENETDOWN
// (interface down) or -EBUSY (a scan of the wiphy running, ours or another
// process's). The world around the library is scripted as well:
//
//     sim::set_interface("wlan1", 5);
//     k.noise({.interface = "wlan1", .every_ms = 2000, .count = 10});
//     k.other_scan({.interface = "wlan0", .start_ms = 500, .duration_ms = 3000});
//     k.script_dump({.bss = aps, .list_changes_after = {3},
//                    .events = {{.after_datagram = 0, .interface = "p2p-dev-wlan0"}}});
#pragma once

#include <linux/nl80211.h>

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "genl.h"

namespace sim::nl80211 {

using nl::Bytes;
using Mac = std::array<uint8_t, 6>;

// "02:00:00:00:01:01" as 6 bytes (aborts on a malformed text).
Mac mac(const char *text);

// Information elements, each: identifier, length byte, body.
Bytes element(uint8_t id, std::span<const uint8_t> body);
Bytes element(uint8_t id, std::initializer_list<uint8_t> body);
Bytes ssid_element(const std::string &ssid);
// Elements one after the other.
Bytes elements(std::initializer_list<Bytes> list);

// One scan result. Every nested attribute is optional; a message is built
// from what is set, in the order of the kernel's nl80211_send_bss (BSSID,
// PRESP_DATA, TSF, elements, BEACON_TSF, BEACON_IES, beacon interval,
// capability, frequency, frequency offset, channel width, seen-ms-ago,
// last-seen boottime, signal, status), then extra.
struct Bss {
    std::optional<Mac> bssid{};
    std::optional<uint64_t> tsf{};
    std::optional<Bytes> ies{};
    bool presp_data = false; // the elements came from a probe response (NL80211_BSS_PRESP_DATA)
    // A beacon was heard: BEACON_TSF and BEACON_IES follow the elements,
    // by default the same TSF and elements (the kernel keeps one copy for
    // a BSS heard only by its beacons). Either one set sends both.
    bool from_beacon = false;
    std::optional<uint64_t> beacon_tsf{};
    std::optional<Bytes> beacon_ies{};
    std::optional<uint16_t> beacon_interval{};
    std::optional<uint16_t> capability{};
    std::optional<uint32_t> frequency{};
    std::optional<uint32_t> frequency_offset{}; // kHz above `frequency`
    std::optional<uint32_t> chan_width{};       // enum nl80211_bss_scan_width
    std::optional<uint32_t> seen_ms_ago{};      // a fixed age
    // When the BSS was last heard, in monotonic ms: the dump then sends its
    // age at the moment of the dump (in place of seen_ms_ago).
    std::optional<uint64_t> last_seen_ms{};
    // NL80211_BSS_LAST_SEEN_BOOTTIME (ns) from the time last heard (from
    // last_seen_ms, or the dump's moment less seen_ms_ago); the simulated
    // machine never sleeps, so boottime is the monotonic clock.
    bool boottime = false;
    std::optional<int32_t> signal_mbm{};
    std::optional<uint8_t> signal_unspec{};
    std::optional<uint32_t> status{};
    std::vector<std::pair<uint16_t, Bytes>> extra{}; // further nested attributes

    bool without_bss_attr = false; // the message has no NL80211_ATTR_BSS
    bool without_ifindex = false;  // the message has no NL80211_ATTR_IFINDEX
    std::optional<uint32_t> ifindex{}; // default: the wireless interface's index
    bool dump_intr = false;        // NLM_F_DUMP_INTR on this message
};

// A typical AP as 6.1 reports one heard by its beacons: BSSID, TSF 1000000
// µs, the SSID element (also as the beacon's elements, with the beacon's
// TSF), beacon interval 100, capability ESS|ShortSlotTime (0x0401), the
// frequency, offset 0, width 20 MHz, seen 0 ms ago with its boottime, the
// signal in mBm.
Bss ap(const char *bssid, uint32_t frequency_mhz, int32_t signal_mbm, const std::string &ssid);

// How a dump ends after its BSS messages.
enum class DumpEnd {
    Done,    // NLMSG_DONE (int payload done_value)
    Ack,     // an ACK (NLMSG_ERROR 0) and no NLMSG_DONE
    Error,   // NLMSG_ERROR with `error` and the request
    Nothing, // nothing more: the reader waits in vain
};

// Multicast messages of the "scan" group that the kernel sends while a dump
// is read: when the kernel fills the dump's datagram after_datagram + 1
// (0: the first, which is filled at the request), that is when the reader
// has taken a datagram after the dump's after_datagram, each command goes
// to the group's members in a datagram of its own, queued before it.
struct DumpEvent {
    size_t after_datagram = 0;
    std::string interface = "wlan1";
    std::vector<uint8_t> cmds = {NL80211_CMD_NEW_SCAN_RESULTS};
};

struct Dump {
    std::vector<Bss> bss{};
    DumpEnd end = DumpEnd::Done;
    int error = -EBUSY;        // for DumpEnd::Error
    int32_t done_value = 0;
    bool dump_intr = false;    // NLM_F_DUMP_INTR on every BSS message
    // Datagram size. Unset: the kernel's (nl::dump_room), 16 KiB for a
    // reader that reads as libnl does; 0: one message per datagram.
    std::optional<size_t> datagram_bytes{};
    // The end message packed with the last BSS messages, when it fits, in
    // place of a datagram of its own. The kernel never does this for
    // nl80211 (its dumpit ends with a call that puts nothing).
    bool end_with_last = false;
    // The BSS list changes (its generation goes up) once the kernel has put
    // k BSS messages, for each k here: the first message of the next
    // datagram (or the DONE) carries NLM_F_DUMP_INTR, as
    // nl_dump_check_consistent marks it.
    std::vector<size_t> list_changes_after{};
    std::vector<DumpEvent> events{};
    // A dump the kernel fails (no such interface): NLMSG_ERROR with the
    // request, as old kernels answered, in place of NLMSG_DONE whose payload
    // is the negative errno.
    bool failure_as_error = false;
};

// A scan event: after_ms after the trigger, one datagram holding one
// message per command (several make one receive batch), multicast to the
// members of "scan" at that time. The first NEW_SCAN_RESULTS or
// SCAN_ABORTED ends the scan (until then another TRIGGER_SCAN of the
// device is refused with -EBUSY); a trigger whose events have neither never
// holds the device.
struct Event {
    uint32_t after_ms;
    std::vector<uint8_t> cmds{};
    // Queued before the trigger's ACK, right after its TRIGGER_SCAN event
    // (after_ms is then not used): cfg80211's scan-done work can run once
    // the trigger's doit has let go of the wiphy, before netlink_ack.
    bool before_ack = false;
};

struct Trigger {
    int error = 0; // 0: ACK; else NLMSG_ERROR with this negative errno (no events)
    bool silent = false; // the kernel takes the trigger and never answers it (no ACK, no events)
    std::vector<Event> events = {{1200, {NL80211_CMD_NEW_SCAN_RESULTS}}};
};

// A wireless device of the kernel: its wiphy, its wdev id (identifier,
// wiphy << 32) and whether it has a network interface (a P2P device has
// none: its events carry no NL80211_ATTR_IFINDEX). The interface index is
// sim::interface_index(name).
struct Wdev {
    std::string name{};
    uint32_t wiphy = 0;
    uint64_t id = 1;
    bool netdev = true;
};

// Scan events of scanners other than the library's: starting start_ms from
// now, every every_ms, `count` events in all, each a datagram of its own
// from the device `interface`, the commands taken in turn.
struct Noise {
    std::string interface = "wlan1";
    uint32_t start_ms = 0;
    uint32_t every_ms = 1000;
    unsigned count = 1;
    std::vector<uint8_t> cmds = {NL80211_CMD_TRIGGER_SCAN, NL80211_CMD_NEW_SCAN_RESULTS};
};

// A scan by another process: it starts start_ms from now (TRIGGER_SCAN to
// the group; refused, so nothing, when the device's wiphy is scanning) and
// ends duration_ms later (NEW_SCAN_RESULTS, or SCAN_ABORTED). Meanwhile a
// TRIGGER_SCAN of a device of that wiphy fails with -EBUSY. A scanner that
// keeps scanning starts `count` scans, one every every_ms.
struct OtherScan {
    std::string interface = "wlan0";
    uint32_t start_ms = 0;
    uint32_t duration_ms = 3000;
    bool aborted = false;
    std::vector<uint32_t> frequencies{}; // empty: every channel
    unsigned count = 1;
    uint32_t every_ms = 0;
};

// wpa_supplicant's P2P discovery (p2p_find) on the P2P device
// p2p-dev-wlan0, which shares wlan0's radio: a search scan of the social
// channels 1, 6 and 11 of about 120 ms, then listening, a search every
// 400 ms.
OtherScan p2p_find(uint32_t start_ms = 0, unsigned count = 100);

// The nl80211 family of the simulated kernel.
class Kernel : public genl::Family {
public:
    static constexpr uint16_t kFamilyId = 28;
    static constexpr uint8_t kVersion = 1;

    Kernel();

    // Scripts (see the top of this file).
    void script_trigger(Trigger t);
    void script_dump(Dump d);
    // A kernel without nl80211: the family leaves the controller.
    void set_present(bool present);
    // The interface nl80211 knows (its index comes from sim::interface_index).
    std::string wireless_interface = "wlan0";
    // The caller lacks CAP_NET_ADMIN: TRIGGER_SCAN fails with -EPERM (a
    // dump needs no privilege).
    bool unprivileged = false;
    // Channels of the wiphy (MHz): what a scan without frequencies covers.
    std::vector<uint32_t> channels;

    // Devices: after reset(), wlan0 (wiphy 0, wdev 1), p2p0 (wiphy 0,
    // wdev 2), the P2P device p2p-dev-wlan0 (wiphy 0, wdev 3, no interface),
    // a second station wlan0s (wiphy 0, wdev 4) and wlan1 (wiphy 1). A name
    // not added is a device of a wiphy of its own. The BSS list is the
    // wiphy's: a dump of any of its devices lists it. GET_INTERFACE of a
    // device answers its index, name, type, wiphy and wdev.
    void add_wdev(Wdev w);
    Wdev wdev(const std::string &name) const;
    // Interface state (after reset(), all up): TRIGGER_SCAN of a down
    // interface fails with -ENETDOWN; its dump still answers.
    void set_up(const std::string &interface, bool up);
    bool is_up(const std::string &interface) const;
    // Whether the wiphy of the device has a scan running.
    bool scanning(const std::string &interface) const;
    // The BSS list's generation (NL80211_ATTR_GENERATION); bump() changes it.
    uint32_t generation() const { return generation_; }
    void bump_generation() { generation_++; }

    // Sends scan events now to the members of "scan"; one datagram.
    int send_event(const std::vector<uint8_t> &cmds);
    // One event of a device now, in a datagram of its own, laid out as the
    // kernel's nl80211_send_scan_msg (WIPHY, IFINDEX when the device has an
    // interface, WDEV, the scan request while there is one) or for
    // SCHED_SCAN_RESULTS nl80211_send_sched_scan (WIPHY, IFINDEX, COOKIE).
    int send_event_from(const std::string &interface, uint8_t cmd);
    void noise(Noise n);
    void other_scan(OtherScan s);

    // What the kernel received.
    const std::vector<nl::Request> &triggers() const { return triggers_; }
    const std::vector<nl::Request> &dumps() const { return dumps_; }
    const std::vector<nl::Request> &aborts() const { return aborts_; }
    const std::vector<nl::Request> &requests() const { return requests_; }
    int events_delivered() const { return events_delivered_; }

    int on_request(genl::GenlSocket &sock, const nl::Request &req, uint8_t cmd, std::span<const uint8_t> attrs) override;
    void reset();

private:
    int trigger_scan(genl::GenlSocket &sock, const nl::Request &req, std::span<const uint8_t> attrs);
    int get_scan(genl::GenlSocket &sock, const nl::Request &req, std::span<const uint8_t> attrs);
    int get_interface(genl::GenlSocket &sock, const nl::Request &req, std::span<const uint8_t> attrs);
    int abort_scan(std::span<const uint8_t> attrs);
    // The device a request names by IFINDEX or WDEV, or null.
    const Wdev *named_device(std::span<const uint8_t> attrs) const;
    uint32_t ifindex() const;
    // The device a request names (IFINDEX or WDEV): 0, -EINVAL (neither)
    // or -ENODEV (not ours; with radio_wide, not of our wiphy).
    int check_device(std::span<const uint8_t> attrs, bool radio_wide = false) const;
    Bytes event_message(const Wdev &w, uint8_t cmd) const;
    // A scan of a wiphy starts or ends (the end brings new results: the BSS
    // list's generation changes).
    void scan_started(uint32_t wiphy, Bytes ssids, Bytes freqs);
    void scan_ended(uint32_t wiphy);

    // A queue of scripts whose last one stays once used.
    template <class T> struct Scripts {
        std::vector<T> queue;
        bool last_used = false;
        void push(T t);
        T take();
        T peek() const;
    };
    // A wiphy's scan request while it scans, and the last one after.
    struct ScanReq {
        bool running = false;
        bool aborted = false; // ended by NL80211_CMD_ABORT_SCAN
        uint64_t serial = 0;
        Bytes ssids, freqs; // nested payloads as the kernel echoes them
    };
    Scripts<Trigger> trigger_scripts_;
    Scripts<Dump> dump_scripts_;
    std::vector<nl::Request> triggers_, dumps_, requests_, aborts_;
    std::vector<Wdev> wdevs_;
    std::set<std::string> down_;
    std::map<uint32_t, ScanReq> scans_;
    uint64_t scan_serial_ = 0;
    uint32_t generation_ = 1;
    int events_delivered_ = 0;
};

Kernel &kernel();

// The bytes of one dump message about a BSS (NL80211_CMD_NEW_SCAN_RESULTS,
// version 1): generation, interface index, wdev, then the nested BSS; the
// generation is the kernel's now, the age counted from now.
Bytes bss_message(const Bss &bss, uint32_t seq, uint32_t port, uint16_t flags = NLM_F_MULTI);
Bytes bss_message(const Bss &bss, uint32_t seq, uint32_t port, uint16_t flags, uint32_t generation);

} // namespace sim::nl80211
