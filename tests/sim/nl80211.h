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
#pragma once

#include <linux/nl80211.h>

#include <array>
#include <optional>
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
// from what is set, in the kernel's order (BSSID, TSF, elements, beacon
// interval, capability, frequency, seen-ms-ago, signal, status), then extra.
struct Bss {
    std::optional<Mac> bssid;
    std::optional<uint64_t> tsf;
    std::optional<Bytes> ies;
    std::optional<uint16_t> beacon_interval;
    std::optional<uint16_t> capability;
    std::optional<uint32_t> frequency;
    std::optional<uint32_t> seen_ms_ago;
    std::optional<int32_t> signal_mbm;
    std::optional<uint8_t> signal_unspec;
    std::optional<uint32_t> status;
    std::vector<std::pair<uint16_t, Bytes>> extra; // further nested attributes

    bool without_bss_attr = false; // the message has no NL80211_ATTR_BSS
    bool without_ifindex = false;  // the message has no NL80211_ATTR_IFINDEX
    std::optional<uint32_t> ifindex; // default: the wireless interface's index
    bool dump_intr = false;        // NLM_F_DUMP_INTR on this message
};

// A typical AP: BSSID, TSF 1000000 µs, the SSID element, beacon interval
// 100, capability ESS|ShortSlotTime (0x0401), the frequency, seen 0 ms ago,
// the signal in mBm.
Bss ap(const char *bssid, uint32_t frequency_mhz, int32_t signal_mbm, const std::string &ssid);

// How a dump ends after its BSS messages.
enum class DumpEnd {
    Done,    // NLMSG_DONE (int payload done_value)
    Ack,     // an ACK (NLMSG_ERROR 0) and no NLMSG_DONE
    Error,   // NLMSG_ERROR with `error` and the request
    Nothing, // nothing more: the reader waits in vain
};

struct Dump {
    std::vector<Bss> bss;
    DumpEnd end = DumpEnd::Done;
    int error = -EBUSY;        // for DumpEnd::Error
    int32_t done_value = 0;
    bool dump_intr = false;    // NLM_F_DUMP_INTR on every BSS message
    size_t datagram_bytes = 4096; // 0: one message per datagram
};

// A scan event: after_ms after the trigger, one datagram holding one
// message per command (several make one receive batch), multicast to the
// members of "scan" at that time.
struct Event {
    uint32_t after_ms;
    std::vector<uint8_t> cmds;
};

struct Trigger {
    int error = 0; // 0: ACK; else NLMSG_ERROR with this negative errno (no events)
    bool silent = false; // the kernel takes the trigger and never answers it (no ACK, no events)
    std::vector<Event> events = {{1200, {NL80211_CMD_NEW_SCAN_RESULTS}}};
};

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

    // Sends scan events now to the members of "scan"; one datagram.
    int send_event(const std::vector<uint8_t> &cmds);

    // What the kernel received.
    const std::vector<nl::Request> &triggers() const { return triggers_; }
    const std::vector<nl::Request> &dumps() const { return dumps_; }
    const std::vector<nl::Request> &requests() const { return requests_; }
    int events_delivered() const { return events_delivered_; }

    int on_request(genl::GenlSocket &sock, const nl::Request &req, uint8_t cmd, std::span<const uint8_t> attrs) override;
    void reset();

private:
    int trigger_scan(genl::GenlSocket &sock, const nl::Request &req, std::span<const uint8_t> attrs);
    int get_scan(genl::GenlSocket &sock, const nl::Request &req, std::span<const uint8_t> attrs);
    uint32_t ifindex() const;

    // A queue of scripts whose last one stays once used.
    template <class T> struct Scripts {
        std::vector<T> queue;
        bool last_used = false;
        void push(T t);
        T take();
    };
    Scripts<Trigger> trigger_scripts_;
    Scripts<Dump> dump_scripts_;
    std::vector<nl::Request> triggers_, dumps_, requests_;
    Bytes last_scan_ssids_, last_scan_freqs_; // nested payloads of the last trigger
    uint32_t generation_ = 1;
    int events_delivered_ = 0;
};

Kernel &kernel();

// The bytes of one dump message about a BSS (NL80211_CMD_NEW_SCAN_RESULTS,
// version 1): generation, interface index, wdev, then the nested BSS.
Bytes bss_message(const Bss &bss, uint32_t seq, uint32_t port, uint16_t flags = NLM_F_MULTI);

} // namespace sim::nl80211
