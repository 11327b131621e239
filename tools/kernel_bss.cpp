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

// How a dump of the tool's own ended: 1 running, 0 done, negative: the
// kernel's error.
int on_finish(nl_msg *, void *status)
{
    *static_cast<int *>(status) = 0;
    return NL_SKIP;
}

int on_error(sockaddr_nl *, nlmsgerr *err, void *status)
{
    *static_cast<int *>(status) = err->error < 0 ? err->error : -err->error;
    return NL_STOP;
}

// One nl80211 dump of command cmd (of interface ifindex, or of all when 0) on
// a socket of its own, each message to on_message with arg: 0, or a negative
// libnl error (-NLE_FAILURE when the kernel answered with an error).
int nl80211_dump(uint8_t cmd, unsigned ifindex, nl_recvmsg_msg_cb_t on_message, void *arg)
{
    std::unique_ptr<nl_sock, SockFree> sock(nl_socket_alloc());
    if (!sock || genl_connect(sock.get()) != 0)
        return -NLE_NOMEM;
    const int family = genl_ctrl_resolve(sock.get(), "nl80211");
    if (family < 0)
        return family;
    std::unique_ptr<nl_msg, MsgFree> msg(nlmsg_alloc());
    if (!msg || genlmsg_put(msg.get(), NL_AUTO_PORT, NL_AUTO_SEQ, family, 0, NLM_F_DUMP, cmd, 0) == nullptr ||
        (ifindex != 0 && nla_put_u32(msg.get(), NL80211_ATTR_IFINDEX, ifindex) != 0))
        return -NLE_NOMEM;
    int status = 1;
    if (nl_socket_modify_cb(sock.get(), NL_CB_VALID, NL_CB_CUSTOM, on_message, arg) != 0 ||
        nl_socket_modify_cb(sock.get(), NL_CB_FINISH, NL_CB_CUSTOM, on_finish, &status) != 0 ||
        nl_socket_modify_err_cb(sock.get(), NL_CB_CUSTOM, on_error, &status) != 0)
        return -NLE_NOMEM;
    if (const int sent = nl_send_auto(sock.get(), msg.get()); sent < 0)
        return sent;
    while (status > 0)
        if (const int r = nl_recvmsgs_default(sock.get()); r < 0)
            return r;
    return status < 0 ? -NLE_FAILURE : 0;
}

int on_bss(nl_msg *msg, void *arg)
{
    auto *count = static_cast<KernelBssCount *>(arg);
    nlattr *attrs[NL80211_ATTR_MAX + 1] = {};
    nlattr *bss[NL80211_BSS_MAX + 1] = {};
    const genlmsghdr *gnlh = static_cast<genlmsghdr *>(nlmsg_data(nlmsg_hdr(msg)));
    if (nla_parse(attrs, NL80211_ATTR_MAX, genlmsg_attrdata(gnlh, 0), genlmsg_attrlen(gnlh, 0), nullptr) != 0 ||
        attrs[NL80211_ATTR_BSS] == nullptr ||
        nla_parse_nested(bss, NL80211_BSS_MAX, attrs[NL80211_ATTR_BSS], nullptr) != 0 ||
        bss[NL80211_BSS_BSSID] == nullptr)
        return NL_SKIP;
    count->total++;
    if (bss[NL80211_BSS_FREQUENCY] != nullptr && nla_len(bss[NL80211_BSS_FREQUENCY]) >= 4 &&
        nla_get_u32(bss[NL80211_BSS_FREQUENCY]) > kRecordBandTopMhz)
        count->above_2_4_ghz++;
    return NL_SKIP;
}

int on_interface(nl_msg *msg, void *arg)
{
    auto *stations = static_cast<std::vector<std::string> *>(arg);
    nlattr *attrs[NL80211_ATTR_MAX + 1] = {};
    const genlmsghdr *gnlh = static_cast<genlmsghdr *>(nlmsg_data(nlmsg_hdr(msg)));
    if (nla_parse(attrs, NL80211_ATTR_MAX, genlmsg_attrdata(gnlh, 0), genlmsg_attrlen(gnlh, 0), nullptr) != 0 ||
        attrs[NL80211_ATTR_IFNAME] == nullptr || attrs[NL80211_ATTR_IFTYPE] == nullptr ||
        nla_len(attrs[NL80211_ATTR_IFTYPE]) < 4)
        return NL_SKIP;
    if (nla_get_u32(attrs[NL80211_ATTR_IFTYPE]) == NL80211_IFTYPE_STATION)
        stations->emplace_back(nla_get_string(attrs[NL80211_ATTR_IFNAME]));
    return NL_SKIP;
}

} // namespace

std::vector<std::string> nl80211_station_interfaces()
{
    std::vector<std::string> stations;
    if (nl80211_dump(NL80211_CMD_GET_INTERFACE, 0, on_interface, &stations) != 0)
        return {};
    return stations;
}

std::optional<KernelBssCount> count_kernel_bss(const std::string &ifname)
{
    const unsigned ifindex = if_nametoindex(ifname.c_str());
    if (ifindex == 0)
        return std::nullopt;
    // A dump during which the list changed is marked so; a new one follows.
    for (int attempt = 0; attempt < 3; attempt++) {
        KernelBssCount count;
        const int r = nl80211_dump(NL80211_CMD_GET_SCAN, ifindex, on_bss, &count);
        if (r == 0)
            return count;
        if (r != -NLE_DUMP_INTR)
            break;
    }
    return std::nullopt;
}

} // namespace norwix_tool
