// The HTTP graph monitor: "log" and "pb" views of modules and their own commands under /module/<name>/.
#include "tessaline/monitor_graph.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "tessaline/command/dumbdata.hpp"
#include "tessaline/fautils.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/flowassembler.hpp"
#include "utility/except.hpp"
#include "utility/http/server.hpp"
#include "utility/logger.hpp"
#include "utility/reactor.hpp"
#include "utility/streamfactory.hpp"

namespace zq::korvalis::tessaline {

namespace {

utility::logger::category log_monitor("monitor_graph");

using ServerPtr = boost::shared_ptr<utility::http::Server>;
using ViewerRef = boost::weak_ptr<utility::Protocol>;

monitor_signal_type g_monitor_slot;
monitor_signal_type g_ext_monitor_slot;

// Operators' tools hold a few connections each; one client cannot take every descriptor.
constexpr size_t connections_per_address = 64;
constexpr char text_stream_header[] = "HTTP/1.0 200 Ok\r\nContent-Type: text/plain\r\n\r\n";
constexpr char dump_stream_header[] = "HTTP/1.0 200 Ok\r\n\r\n";

enum class StreamKind { log, pb };

std::optional<StreamKind> stream_kind(std::string const& element) {
    if (element == "log")
        return StreamKind::log;
    if (element == "pb")
        return StreamKind::pb;
    return std::nullopt;
}

// A fresh media-dump writer for one viewer, made by the "PbWriter" module class; none
// while that class is not built in.
boost::shared_ptr<Filter> make_dump_writer() {
    static flowassembler::ptree const no_params;
    auto factory = flowassembler::lookup_factory("PbWriter");
    return factory ? factory(flowassembler::FactoryContext{nullptr, &no_params, {}}) : nullptr;
}

bool fallback_response(ServerPtr const& srv) {
    utility::http::Response r;
    r.setStatus(404, "Not found");
    r.setHeader("X-Tessaline", "fallback");
    srv->send_response(&r);
    return true;
}

// Runs on the event-loop thread: queues output for a viewer that is still there. One
// that let its unread output pass the cap is dropped instead.
template <class Queue>
void deliver(ViewerRef const& viewer, Queue const& queue) {
    auto conn = viewer.lock();
    if (!conn || conn->fileno() == -1)
        return;
    if (conn->write_queue_size() > monitor_output_cap) {
        utility::logger::log(log_monitor, utility::logger::WARNING, "Monitor viewer dropped: more than ",
                             monitor_output_cap, " bytes unread", utility::logger::Param("socket"), conn->fileno());
        conn->kill();
        return;
    }
    queue(*conn);
}

// Hands work for a viewer from a module's thread to the event loop.
template <class Queue>
void hand_over(ViewerRef const& viewer, Queue&& queue) {
    utility::reactor::get()->schedule([viewer, queue = std::forward<Queue>(queue)] { deliver(viewer, queue); });
    utility::reactor::wakeup();
}

// The "log" slot, on the emitting module's thread: the line is made here, sent there.
void log_line(ViewerRef const& viewer, std::string const& name, MessageBase const* msg) {
    std::ostringstream line;
    line << name << ':' << *msg << '\n';
    // A text holding a zero byte is sent up to that byte.
    hand_over(viewer, [text = line.str()](utility::Protocol& conn) { conn.send(text.c_str()); });
}

// The bytes of one media-dump record in a connection's output, kept alive (not copied)
// until they are written.
class DumbDataWrapper : public utility::WriteBuffer {
public:
    explicit DumbDataWrapper(boost::intrusive_ptr<command::DumbData const> dd)
        : WriteBuffer(dd->data().first, dd->data().second), _dd(std::move(dd)) {}

private:
    boost::intrusive_ptr<command::DumbData const> _dd;
};

// The "pb" slot, on the writer's thread: every record the writer emits goes out as it is.
void send_record(ViewerRef const& viewer, MessageBase const* msg) {
    auto const* dd = dynamic_cast<command::DumbData const*>(msg);
    if (!dd)
        return;
    hand_over(viewer, [record = boost::intrusive_ptr<command::DumbData const>(dd)](utility::Protocol& conn) {
        conn.send(new DumbDataWrapper(record));
    });
}

// One connection of the monitor.
class Monitor : public utility::http::Server {
public:
    ~Monitor() override {
        for (auto& c : _pb_connections)
            c.disconnect();
    }

protected:
    void on_request_end() override {
        auto const method = this->method();
        if (method == utility::http::METHOD_POST) {
            // Only a known module's own commands take a POST; any other stays unanswered.
            if (path_size() >= 3 && path_element(0) == "module")
                if (auto module = FilterBase::lookup(path_element(1)))
                    module->on_http(me());
            return;
        }
        if ((method == utility::http::METHOD_GET || method == utility::http::METHOD_HEAD) && route_read())
            return;
        g_monitor_slot(me());
    }

private:
    ServerPtr me() { return self<utility::http::Server>(); }

    // GET and HEAD of the monitor's own paths; false for a path it leaves to the chain.
    bool route_read() {
        size_t const n = path_size();
        if (n == 1) {
            auto kind = stream_kind(path_element(0));
            if (kind)
                stream_query(*kind);
            return kind.has_value();
        }
        if (n < 3 || path_element(0) != "module")
            return false;
        auto module = FilterBase::lookup(path_element(1));
        if (!module) {
            utility::http::Response r;
            r.setStatus(404, "Not found");
            std::string const why = "no module \"" + path_element(1) + "\" in this job\n";
            r.send(why.data(), why.size());
            send_response(&r);
        } else if (auto kind = n == 3 ? stream_kind(path_element(2)) : std::nullopt) {
            stream(*kind, {module});
        } else {
            module->on_http(me());
        }
        return true;
    }

    // The modules named by "module" arguments; the first unknown one is answered 404.
    void stream_query(StreamKind kind) {
        std::vector<FilterPtr> modules;
        for (auto const& [name, value] : args()) {
            if (name != "module")
                continue;
            auto module = FilterBase::lookup(value);
            if (!module) {
                utility::http::Response r;
                r.setStatus(404, "Not found");
                r.setHeader("X-Tessaline-Module", value);
                send_response(&r);
                return;
            }
            modules.push_back(std::move(module));
        }
        stream(kind, modules);
    }

    // The answer never ends: no length, and the connection carries only the stream.
    void stream(StreamKind kind, std::vector<FilterPtr> const& modules) {
        if (kind == StreamKind::log) {
            stream_lines(modules);
        } else if (auto writer = make_dump_writer()) {
            stream_records(modules, writer);
        } else {
            g_monitor_slot(me());
        }
    }

    void stream_lines(std::vector<FilterPtr> const& modules) {
        ViewerRef viewer = shared_from_this();
        carry_stream();
        send_static(text_stream_header);
        // Ahead of the module's outputs: a line is on its way before the message can reach
        // the end of the job and stop the loop that sends it.
        for (auto const& module : modules) {
            FilterBase::signal_type::slot_type slot(
                [viewer, name = module->name()](MessageBase const* msg) { log_line(viewer, name, msg); });
            module->get_signal()->connect(slot.track(viewer), boost::signals2::at_front);
        }
    }

    // One writer of this connection's own, fed by the modules on their threads.
    void stream_records(std::vector<FilterPtr> const& modules, boost::shared_ptr<Filter> const& writer) {
        ViewerRef viewer = shared_from_this();
        carry_stream();
        send_static(dump_stream_header);
        FilterBase::signal_type::slot_type records([viewer](MessageBase const* msg) { send_record(viewer, msg); });
        writer->get_signal()->connect(records.track(viewer));
        for (auto const& module : modules) {
            FilterBase::signal_type::slot_type feed(
                [writer](MessageBase const* msg) { writer->process(MessagePtr(msg)); });
            _pb_connections.push_back(module->get_signal()->connect(feed.track(viewer)));
        }
    }

    std::vector<boost::signals2::connection> _pb_connections;
};

bool extension_handlers(ServerPtr const& srv) {
    return g_ext_monitor_slot(srv);
}

void connect_handlers() {
    g_monitor_slot.connect(&extension_handlers);
    g_monitor_slot.connect(&fallback_response);
}

void listen(utility::SockAddr const& sa, utility::before_listen_type before_listen = {}) {
    connect_handlers();
    auto factory = boost::make_shared<utility::SimpleGenericFactory<Monitor>>();
    factory->set_per_address_limit(connections_per_address);
    factory->run(sa, utility::StreamFactory::min_backlog, std::move(before_listen), "monitor");
}

// A database entry by name through a getxxnam_r call, its buffer grown while too small.
template <class Entry, class Lookup>
std::optional<Entry> find_entry(std::string const& name, Lookup lookup) {
    std::vector<char> buf(4096);
    for (;;) {
        Entry entry{};
        Entry* found = nullptr;
        int rc = lookup(name.c_str(), &entry, buf.data(), buf.size(), &found);
        if (rc == ERANGE) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || !found)
            return std::nullopt;
        return entry;
    }
}

struct Owner {
    uid_t uid;
    gid_t gid;
};

Owner find_owner(std::string const& owner) {
    auto colon = owner.find(':');
    std::string const user = owner.substr(0, colon);
    std::string const group = colon == std::string::npos ? std::string() : owner.substr(colon + 1);
    auto pw = find_entry<passwd>(user, ::getpwnam_r);
    if (!pw)
        throw std::runtime_error("Cannot find user '" + user + "'");
    Owner ids{pw->pw_uid, pw->pw_gid};
    if (!group.empty()) {
        auto gr = find_entry<struct group>(group, ::getgrnam_r);
        if (!gr)
            throw std::runtime_error("Cannot find group '" + group + "'");
        ids.gid = gr->gr_gid;
    }
    return ids;
}

}  // namespace

void run_graph_monitor(utility::SockAddr const& sa) {
    listen(sa);
}

void run_graph_monitor(utility::SockAddr const& sa, std::string const& owner) {
    if (sa.family() != AF_UNIX)
        throw std::invalid_argument("a monitor owner needs a local socket");
    Owner const ids = find_owner(owner);
    std::string const path = sa.path();
    listen(sa, [path, ids] {
        try {
            if (::chmod(path.c_str(), 0660) == -1)
                throw utility::OSError(errno, "chmod(\"" + path + "\", 0660)");
            util::try_chown(path, ids.uid, ids.gid);
        } catch (...) {
            ::unlink(path.c_str());
            throw;
        }
    });
}

monitor_signal_type& get_monitor_slot() {
    return g_ext_monitor_slot;
}

}  // namespace zq::korvalis::tessaline
