// FilterBase: a node's name, HTTP commands and connections, and the registry that finds nodes by name.
#include "tessaline/filterbase.hpp"

#include <mutex>
#include <unordered_map>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "tessaline/command/jobcontrol.hpp"
#include "tessaline/jobstop.hpp"
#include "utility/http/server.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Live filters by module name. Entries are only added or replaced; the entry of a
// destroyed filter yields an empty pointer.
std::mutex mx;
std::unordered_map<std::string, boost::weak_ptr<FilterBase>> all_modules;

// The node standing for a joined pair: it receives at the head and emits at the tail.
class Pipe : public FilterBase {
public:
    Pipe(boost::shared_ptr<FilterBase> head, boost::shared_ptr<FilterBase> tail)
        : _head(std::move(head)), _tail(std::move(tail)) {}

    boost::shared_ptr<FilterBase> connect(const boost::shared_ptr<FilterBase>& next) override {
        return _tail->connect(next);
    }
    void add_input() override { _head->add_input(); }
    void process(const boost::intrusive_ptr<const MessageBase>& m) override { _head->process(m); }
    signal_type* get_signal() override { return _tail->get_signal(); }

private:
    boost::shared_ptr<FilterBase> _head;
    boost::shared_ptr<FilterBase> _tail;
};

}  // namespace

void FilterBase::on_http(const boost::shared_ptr<utility::http::Server>& server) {
    utility::http::Response r;
    r.setStatus(404, "Not found");
    r.setHeader("X-Tessaline-Module", _name);
    std::string const why = "module \"" + _name + "\" answers no such command (see its Commands in the reference)\n";
    r.send(why.data(), why.size());
    server->send_response(&r);
}

void FilterBase::set_name(const std::string& n) {
    _name = n;
    boost::weak_ptr<FilterBase> me = shared_from_this();
    std::lock_guard lock(mx);
    all_modules[n] = me;
}

boost::shared_ptr<FilterBase> FilterBase::lookup(const std::string& n) {
    std::lock_guard lock(mx);
    auto it = all_modules.find(n);
    return it == all_modules.end() ? nullptr : it->second.lock();
}

boost::shared_ptr<FilterBase> operator|(const boost::shared_ptr<FilterBase>& a,
                                        const boost::shared_ptr<FilterBase>& b) {
    a->connect(b);
    return boost::make_shared<Pipe>(a, b);
}

void start(const boost::shared_ptr<FilterBase>& node) {
    static const boost::intrusive_ptr<const MessageBase> startall(new command::StartAll);
    node->process(startall);
}

const boost::intrusive_ptr<const MessageBase>& job_stop() {
    static const boost::intrusive_ptr<const MessageBase> stopall(new command::StopAll);
    return stopall;
}

void stop(const boost::shared_ptr<FilterBase>& node) {
    node->process(job_stop());
}

}  // namespace zq::korvalis::tessaline
