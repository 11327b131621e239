// The floor of a cached request: the least any program must do to read the
// kernel's scan results. A generic netlink socket, the NL80211_CMD_GET_SCAN
// dump request, libnl's receive, and per message nla_parse of its attributes
// and nla_parse_nested of the BSS (the same maximum types and policy as the
// scanner), nothing else. bench_dump reads the simulated kernel with it,
// bench_guest the test bed's real one.
#pragma once

#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/family.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>

#include <cstdint>

namespace bench {

// What the scanner parses with: the maximum attribute types it asks for.
constexpr int kAttrMaxParsed = 213;
constexpr int kBssAttrMax = 14;

inline nla_policy floor_policy[kBssAttrMax + 1] = {
    {NLA_UNSPEC, 0, 0}, {NLA_UNSPEC, 0, 0}, {NLA_U32, 0, 0},    {NLA_U64, 0, 0},    {NLA_U16, 0, 0},
    {NLA_U16, 0, 0},    {NLA_UNSPEC, 0, 0}, {NLA_U32, 0, 0},    {NLA_U8, 0, 0},     {NLA_U32, 0, 0},
    {NLA_U32, 0, 0},    {NLA_UNSPEC, 0, 0}, {NLA_UNSPEC, 0, 0}, {NLA_UNSPEC, 0, 0}, {NLA_UNSPEC, 0, 0},
};

inline int parse_only(nl_msg *msg, void *arg)
{
    auto *gnlh = static_cast<genlmsghdr *>(nlmsg_data(nlmsg_hdr(msg)));
    nlattr *tb[kAttrMaxParsed + 1];
    nla_parse(tb, kAttrMaxParsed, genlmsg_attrdata(gnlh, 0), genlmsg_attrlen(gnlh, 0), nullptr);
    nlattr *bss[kBssAttrMax + 1];
    if (tb[NL80211_ATTR_BSS] != nullptr && nla_parse_nested(bss, kBssAttrMax, tb[NL80211_ATTR_BSS], floor_policy) == 0)
        ++*static_cast<int *>(arg);
    // The parsed table counts as used.
    asm volatile("" : : "r"(bss) : "memory");
    return NL_SKIP;
}

// One dump read as cheaply as libnl allows: the BSS messages parsed, or -1.
// with_controller adds what the scanner's connection set-up must do besides
// (the controller cache: a dump of every generic netlink family, and the
// search for nl80211 in it), so that the difference to the library is what
// it does of its own. The family id and the interface index are the
// caller's: the floor pays for neither lookup. Kept out of line, so that a
// profile can collect it alone (callgrind --toggle-collect='*floor_dump*').
[[gnu::noinline]] inline int floor_dump(int family, uint32_t ifindex, bool with_controller = false)
{
    nl_sock *sock = nl_socket_alloc();
    if (sock == nullptr)
        return -1;
    int parsed = -1;
    nl_cache *cache = nullptr;
    genl_family *found = nullptr;
    if (genl_connect(sock) == 0 && (!with_controller || (genl_ctrl_alloc_cache(sock, &cache) == 0 &&
                                                         (found = genl_ctrl_search_by_name(cache, "nl80211"))))) {
        nl_msg *msg = nlmsg_alloc();
        if (msg != nullptr && genlmsg_put(msg, NL_AUTO_PORT, NL_AUTO_SEQ, family, 0, NLM_F_DUMP, NL80211_CMD_GET_SCAN, 0) &&
            nla_put_u32(msg, NL80211_ATTR_IFINDEX, ifindex) == 0 && nl_send_auto(sock, msg) >= 0) {
            parsed = 0;
            nl_socket_modify_cb(sock, NL_CB_VALID, NL_CB_CUSTOM, parse_only, &parsed);
            if (nl_recvmsgs_default(sock) < 0)
                parsed = -1;
        }
        nlmsg_free(msg);
    }
    if (found != nullptr)
        genl_family_put(found);
    if (cache != nullptr)
        nl_cache_free(cache);
    nl_socket_free(sock);
    return parsed;
}

// nl80211's family id, or a negative libnl error.
inline int nl80211_family()
{
    int family = -1;
    if (nl_sock *s = nl_socket_alloc(); s != nullptr) {
        if (genl_connect(s) == 0)
            family = genl_ctrl_resolve(s, "nl80211");
        nl_socket_free(s);
    }
    return family;
}

} // namespace bench
