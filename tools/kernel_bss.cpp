#include "kernel_bss.h"

#include <linux/nl80211.h>
#include <net/if.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

#include <memory>

namespace norwix_tool {

namespace {

struct SockFree {
    void operator()(nl_sock *s) const { nl_socket_free(s); }
};
struct MsgFree {
    void operator()(nl_msg *m) const { nlmsg_free(m); }
};

struct Dump {
    KernelBssCount count;
    int status = 1; // 1 running, 0 done, negative: the kernel's error
};

int on_bss(nl_msg *msg, void *arg)
{
    auto *dump = static_cast<Dump *>(arg);
    nlattr *attrs[NL80211_ATTR_MAX + 1] = {};
    nlattr *bss[NL80211_BSS_MAX + 1] = {};
    const genlmsghdr *gnlh = static_cast<genlmsghdr *>(nlmsg_data(nlmsg_hdr(msg)));
    if (nla_parse(attrs, NL80211_ATTR_MAX, genlmsg_attrdata(gnlh, 0), genlmsg_attrlen(gnlh, 0), nullptr) != 0 ||
        attrs[NL80211_ATTR_BSS] == nullptr ||
        nla_parse_nested(bss, NL80211_BSS_MAX, attrs[NL80211_ATTR_BSS], nullptr) != 0 ||
        bss[NL80211_BSS_BSSID] == nullptr)
        return NL_SKIP;
    dump->count.total++;
    if (bss[NL80211_BSS_FREQUENCY] != nullptr && nla_len(bss[NL80211_BSS_FREQUENCY]) >= 4 &&
        nla_get_u32(bss[NL80211_BSS_FREQUENCY]) > kRecordBandTopMhz)
        dump->count.above_2_4_ghz++;
    return NL_SKIP;
}

int on_finish(nl_msg *, void *arg)
{
    static_cast<Dump *>(arg)->status = 0;
    return NL_SKIP;
}

int on_error(sockaddr_nl *, nlmsgerr *err, void *arg)
{
    static_cast<Dump *>(arg)->status = err->error < 0 ? err->error : -err->error;
    return NL_STOP;
}

} // namespace

namespace {

// One dump on a socket of its own: 0, or a negative libnl error.
int dump_once(unsigned ifindex, KernelBssCount *count)
{
    std::unique_ptr<nl_sock, SockFree> sock(nl_socket_alloc());
    if (!sock || genl_connect(sock.get()) != 0)
        return -NLE_NOMEM;
    const int family = genl_ctrl_resolve(sock.get(), "nl80211");
    if (family < 0)
        return family;
    std::unique_ptr<nl_msg, MsgFree> msg(nlmsg_alloc());
    if (!msg ||
        genlmsg_put(msg.get(), NL_AUTO_PORT, NL_AUTO_SEQ, family, 0, NLM_F_DUMP, NL80211_CMD_GET_SCAN, 0) == nullptr ||
        nla_put_u32(msg.get(), NL80211_ATTR_IFINDEX, ifindex) != 0)
        return -NLE_NOMEM;
    Dump dump;
    if (nl_socket_modify_cb(sock.get(), NL_CB_VALID, NL_CB_CUSTOM, on_bss, &dump) != 0 ||
        nl_socket_modify_cb(sock.get(), NL_CB_FINISH, NL_CB_CUSTOM, on_finish, &dump) != 0 ||
        nl_socket_modify_err_cb(sock.get(), NL_CB_CUSTOM, on_error, &dump) != 0)
        return -NLE_NOMEM;
    if (const int sent = nl_send_auto(sock.get(), msg.get()); sent < 0)
        return sent;
    while (dump.status > 0)
        if (const int r = nl_recvmsgs_default(sock.get()); r < 0)
            return r;
    if (dump.status < 0)
        return -NLE_FAILURE;
    *count = dump.count;
    return 0;
}

} // namespace

namespace {

struct Interfaces {
    std::vector<std::string> stations;
    int status = 1; // as Dump's
};

int on_interface(nl_msg *msg, void *arg)
{
    auto *dump = static_cast<Interfaces *>(arg);
    nlattr *attrs[NL80211_ATTR_MAX + 1] = {};
    const genlmsghdr *gnlh = static_cast<genlmsghdr *>(nlmsg_data(nlmsg_hdr(msg)));
    if (nla_parse(attrs, NL80211_ATTR_MAX, genlmsg_attrdata(gnlh, 0), genlmsg_attrlen(gnlh, 0), nullptr) != 0 ||
        attrs[NL80211_ATTR_IFNAME] == nullptr || attrs[NL80211_ATTR_IFTYPE] == nullptr ||
        nla_len(attrs[NL80211_ATTR_IFTYPE]) < 4)
        return NL_SKIP;
    if (nla_get_u32(attrs[NL80211_ATTR_IFTYPE]) == NL80211_IFTYPE_STATION)
        dump->stations.emplace_back(nla_get_string(attrs[NL80211_ATTR_IFNAME]));
    return NL_SKIP;
}

int on_interfaces_finish(nl_msg *, void *arg)
{
    static_cast<Interfaces *>(arg)->status = 0;
    return NL_SKIP;
}

int on_interfaces_error(sockaddr_nl *, nlmsgerr *err, void *arg)
{
    static_cast<Interfaces *>(arg)->status = err->error < 0 ? err->error : -err->error;
    return NL_STOP;
}

} // namespace

std::vector<std::string> nl80211_station_interfaces()
{
    std::unique_ptr<nl_sock, SockFree> sock(nl_socket_alloc());
    if (!sock || genl_connect(sock.get()) != 0)
        return {};
    const int family = genl_ctrl_resolve(sock.get(), "nl80211");
    std::unique_ptr<nl_msg, MsgFree> msg(nlmsg_alloc());
    if (family < 0 || !msg ||
        genlmsg_put(msg.get(), NL_AUTO_PORT, NL_AUTO_SEQ, family, 0, NLM_F_DUMP, NL80211_CMD_GET_INTERFACE, 0) ==
            nullptr)
        return {};
    Interfaces dump;
    if (nl_socket_modify_cb(sock.get(), NL_CB_VALID, NL_CB_CUSTOM, on_interface, &dump) != 0 ||
        nl_socket_modify_cb(sock.get(), NL_CB_FINISH, NL_CB_CUSTOM, on_interfaces_finish, &dump) != 0 ||
        nl_socket_modify_err_cb(sock.get(), NL_CB_CUSTOM, on_interfaces_error, &dump) != 0 ||
        nl_send_auto(sock.get(), msg.get()) < 0)
        return {};
    while (dump.status > 0)
        if (nl_recvmsgs_default(sock.get()) < 0)
            return {};
    if (dump.status < 0)
        return {};
    return dump.stations;
}

std::optional<KernelBssCount> count_kernel_bss(const std::string &ifname)
{
    const unsigned ifindex = if_nametoindex(ifname.c_str());
    if (ifindex == 0)
        return std::nullopt;
    // A dump during which the list changed is marked so; a new one follows.
    for (int attempt = 0; attempt < 3; attempt++) {
        KernelBssCount count;
        const int r = dump_once(ifindex, &count);
        if (r == 0)
            return count;
        if (r != -NLE_DUMP_INTR)
            break;
    }
    return std::nullopt;
}

} // namespace norwix_tool
