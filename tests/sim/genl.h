// Generic netlink in the simulated kernel: AF_NETLINK / NETLINK_GENERIC
// sockets, the registry of families, and the controller family "nlctrl"
// (CTRL_CMD_GETFAMILY by name or id, and the family dump that libnl's
// genl_ctrl_alloc_cache sends), answered with family ids, versions, ops and
// multicast groups as the kernel lays them out.
#pragma once

#include <linux/genetlink.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "netlink.h"

namespace sim::genl {

struct Group {
    std::string name;
    uint32_t id;
};

class GenlSocket;

// A generic netlink family. Families live across reset(); their own reset
// hook restores their scripts.
class Family {
public:
    Family(std::string name, uint16_t id, uint32_t version, uint32_t maxattr, std::vector<Group> groups);
    virtual ~Family() = default;

    std::string name;
    uint16_t id;
    uint32_t version;
    uint32_t hdrsize = 0;
    uint32_t maxattr;
    std::vector<Group> groups;
    std::vector<uint32_t> ops; // command numbers announced by the controller

    // One request to the family: the generic netlink command and the bytes
    // after the generic netlink header (and family header). Result as
    // nl::NetlinkSocket::on_request: 0 (ACK if asked), -errno, or kNoAck.
    virtual int on_request(GenlSocket &sock, const nl::Request &req, uint8_t cmd, std::span<const uint8_t> attrs) = 0;

    // Id of a group, 0 when the family has none of that name.
    uint32_t group_id(const std::string &group) const;
};

class GenlSocket : public nl::NetlinkSocket {
public:
    GenlSocket(int domain, int type, int protocol) : NetlinkSocket(domain, type, protocol) {}
    int on_request(const nl::Request &req) override;
};

// The families the kernel knows (nlctrl is always there).
void add_family(std::shared_ptr<Family> family);
void remove_family(const std::string &name);
Family *find_family(const std::string &name);
Family *find_family_by_id(uint16_t id);

// Sends one datagram to the members of a family's multicast group. Returns
// the number of sockets reached.
int multicast(const Family &family, const std::string &group, std::span<const uint8_t> datagram);

// Scripted behaviour of the controller; reset() clears it.
struct Controller {
    // CTRL_CMD_GETFAMILY by name for this family answers this error instead.
    std::map<std::string, int> getfamily_error;
    // Replies about this family (by name and in the dump) carry no
    // CTRL_ATTR_MCAST_GROUPS.
    std::map<std::string, bool> omit_groups;
    // Replies about this family carry these bytes as the payload of their
    // CTRL_ATTR_MCAST_GROUPS in place of the family's groups (malformed
    // group lists).
    std::map<std::string, nl::Bytes> raw_groups;
};
Controller &controller();

// The controller's message about a family (CTRL_CMD_NEWFAMILY), as the
// kernel builds it: name, id, version, header size, maximum attribute, ops,
// multicast groups (each nest: id, then name).
nl::Bytes family_message(const Family &family, uint16_t flags, uint32_t seq, uint32_t port);

// Largest datagram of the controller's dump; unset, the kernel's rule
// (nl::dump_room: a 16 KiB skb for a reader that reads as libnl does).
inline std::optional<size_t> dump_datagram_bytes;

} // namespace sim::genl
