// Generic netlink sockets, the family registry and the controller "nlctrl".
#include "genl.h"

#include <cerrno>

NORWIX_SIM_ANCHOR(norwix_sim_genl_anchor);

namespace sim::genl {
namespace {

constexpr uint32_t kCtrlVersion = 2; // the kernel's nlctrl version
constexpr uint32_t kCtrlNotifyGroup = GENL_ID_CTRL;

// The controller: answers CTRL_CMD_GETFAMILY.
class Ctrl : public Family {
public:
    Ctrl() : Family("nlctrl", GENL_ID_CTRL, kCtrlVersion, CTRL_ATTR_MAX, {{"notify", kCtrlNotifyGroup}})
    {
        ops = {CTRL_CMD_GETFAMILY, CTRL_CMD_GETPOLICY};
    }
    int on_request(GenlSocket &sock, const nl::Request &req, uint8_t cmd, std::span<const uint8_t> attrs) override;
};

struct Registry {
    std::vector<std::shared_ptr<Family>> families;
    Controller controller;
};

// Built on first use, so code that runs during static initialisation can add families whatever the
// order of the source files. It is not deleted, so references to it stay good until the process
// ends.
Registry &registry()
{
    static Registry *r = [] {
        auto *x = new Registry;
        x->families.push_back(std::make_shared<Ctrl>());
        return x;
    }();
    return *r;
}

int Ctrl::on_request(GenlSocket &sock, const nl::Request &req, uint8_t cmd, std::span<const uint8_t> attrs)
{
    if (cmd != CTRL_CMD_GETFAMILY)
        return -EOPNOTSUPP;
    const uint32_t seq = req.hdr.nlmsg_seq;
    // A dump sends one message for each family, flagged as multipart, and then NLMSG_DONE. The
    // done message ends the exchange, so kNoAck keeps on_send from adding an acknowledgement.
    if (req.hdr.nlmsg_flags & NLM_F_DUMP) {
        std::vector<nl::Bytes> msgs;
        for (auto &f : registry().families)
            msgs.push_back(family_message(*f, NLM_F_MULTI, seq, sock.port()));
        sock.start_dump(nl::list_dump(std::move(msgs), nl::done_message(seq, sock.port()), dump_datagram_bytes));
        return nl::NetlinkSocket::kNoAck;
    }
    Family *f = nullptr;
    // The id is tried first, so a request that carries both attributes is answered by id and its
    // name is ignored.
    if (auto id = nl::find_attr(attrs, CTRL_ATTR_FAMILY_ID)) {
        f = find_family_by_id(id->u16());
    } else if (auto name = nl::find_attr(attrs, CTRL_ATTR_FAMILY_NAME)) {
        const std::string n = name->str();
        auto &errs = controller().getfamily_error;
        // The scripted value is returned unchanged and ends up in the error message, so it has to
        // be a negative errno such as -ENOENT. Lookups by id and dumps do not consult this map.
        if (auto it = errs.find(n); it != errs.end())
            return it->second;
        f = find_family(n);
    } else {
        return -EINVAL;
    }
    if (f == nullptr)
        return -ENOENT;
    // The answer is queued before the return, so it comes ahead of the acknowledgement that
    // on_send adds when the request asked for one.
    sock.reply(family_message(*f, 0, seq, sock.port()));
    return 0;
}

[[maybe_unused]] const bool registered = [] {
    register_protocol(AF_NETLINK, NETLINK_GENERIC,
                      [](int d, int t, int p) -> std::unique_ptr<Socket> {
                          if (t != SOCK_RAW && t != SOCK_DGRAM)
                              return nullptr;
                          return std::make_unique<GenlSocket>(d, t, p);
                      });
    // Only the scripted behaviour is cleared here. The list of families is left as it is, so a
    // family added by one test is still registered after a reset.
    register_reset([] {
        registry().controller = Controller{};
        dump_datagram_bytes.reset();
        nl::multicast_queue_limit = 0;
    });
    return true;
}();

} // namespace

Family::Family(std::string n, uint16_t i, uint32_t v, uint32_t m, std::vector<Group> g)
    : name(std::move(n)), id(i), version(v), maxattr(m), groups(std::move(g))
{
}

uint32_t Family::group_id(const std::string &group) const
{
    for (const Group &g : groups)
        if (g.name == group)
            return g.id;
    return 0;
}

int GenlSocket::on_request(const nl::Request &req)
{
    // In generic netlink the message type is the family's id, so it alone selects the handler.
    Family *f = find_family_by_id(req.hdr.nlmsg_type);
    if (f == nullptr)
        return -ENOENT;
    const auto payload = req.payload();
    // Without this check a short message would make payload[0] or subspan read past the end. With
    // no family header the least is the 4 bytes of the generic netlink header, whose first byte is
    // the command.
    if (payload.size() < GENL_HDRLEN + f->hdrsize)
        return -EINVAL;
    return f->on_request(*this, req, payload[0], payload.subspan(GENL_HDRLEN + f->hdrsize));
}

void add_family(std::shared_ptr<Family> family)
{
    std::lock_guard g(lock());
    auto &fs = registry().families;
    // A family of the same name is replaced in its slot, so it keeps its place in the controller's
    // dump. The registry lets go of the old object, and a raw pointer to it from find_family may
    // then dangle.
    for (auto &f : fs)
        if (f->name == family->name) {
            f = std::move(family);
            return;
        }
    fs.push_back(std::move(family));
}

void remove_family(const std::string &name)
{
    std::lock_guard g(lock());
    auto &fs = registry().families;
    std::erase_if(fs, [&](const std::shared_ptr<Family> &f) { return f->name == name && name != "nlctrl"; });
}

// The pointer is borrowed from the registry and the lock is released on return. It must not be
// kept across a remove_family, or an add_family of the same name.
Family *find_family(const std::string &name)
{
    std::lock_guard g(lock());
    for (auto &f : registry().families)
        if (f->name == name)
            return f.get();
    return nullptr;
}

// The first match wins. add_family compares names only, so two families with one id would leave
// the later one out of reach here.
Family *find_family_by_id(uint16_t id)
{
    std::lock_guard g(lock());
    for (auto &f : registry().families)
        if (f->id == id)
            return f.get();
    return nullptr;
}

int multicast(const Family &family, const std::string &group, std::span<const uint8_t> datagram)
{
    const uint32_t id = family.group_id(group);
    // Id 0 means that the family has no such group, so nothing is sent and no socket is counted.
    if (id == 0)
        return 0;
    return nl::multicast(NETLINK_GENERIC, id, datagram);
}

// A reset assigns a new value to the same object, so a reference taken earlier stays good and sees
// the cleared script.
Controller &controller() { return registry().controller; }

nl::Bytes family_message(const Family &f, uint16_t flags, uint32_t seq, uint32_t port)
{
    nl::Message m(GENL_ID_CTRL, flags, seq, port);
    m.genl(CTRL_CMD_NEWFAMILY, kCtrlVersion);
    m.put_string(CTRL_ATTR_FAMILY_NAME, f.name);
    m.put_u16(CTRL_ATTR_FAMILY_ID, f.id);
    m.put_u32(CTRL_ATTR_VERSION, f.version);
    m.put_u32(CTRL_ATTR_HDRSIZE, f.hdrsize);
    m.put_u32(CTRL_ATTR_MAXATTR, f.maxattr);
    if (!f.ops.empty()) {
        m.begin_nest(CTRL_ATTR_OPS);
        // Entries of a nested list are numbered from 1, so ops[0] goes out as attribute type 1.
        for (size_t i = 0; i < f.ops.size(); i++) {
            m.begin_nest(static_cast<uint16_t>(i + 1));
            m.put_u32(CTRL_ATTR_OP_ID, f.ops[i]);
            m.put_u32(CTRL_ATTR_OP_FLAGS, GENL_CMD_CAP_DO | GENL_CMD_CAP_DUMP);
            m.end_nest();
        }
        m.end_nest();
    }
    const auto &omit = registry().controller.omit_groups;
    // An entry whose value is false does not omit the groups. Omission wins over raw_groups, and
    // raw_groups wins over the family's own list.
    const bool no_groups = omit.count(f.name) != 0 && omit.at(f.name);
    const auto &raw = registry().controller.raw_groups;
    if (auto it = raw.find(f.name); it != raw.end() && !no_groups) {
        m.put(CTRL_ATTR_MCAST_GROUPS, it->second);
    } else if (!f.groups.empty() && !no_groups) {
        m.begin_nest(CTRL_ATTR_MCAST_GROUPS);
        // For nlctrl this gives one entry of type 1, holding the id 16 and the name "notify".
        for (size_t i = 0; i < f.groups.size(); i++) {
            m.begin_nest(static_cast<uint16_t>(i + 1));
            m.put_u32(CTRL_ATTR_MCAST_GRP_ID, f.groups[i].id);
            m.put_string(CTRL_ATTR_MCAST_GRP_NAME, f.groups[i].name);
            m.end_nest();
        }
        m.end_nest();
    }
    return m.bytes();
}

} // namespace sim::genl
