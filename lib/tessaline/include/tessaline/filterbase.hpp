// FilterBase: a node's name, HTTP commands and connections, and the registry that finds nodes by name.
#pragma once

#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>

#include "tessaline/messagebase.hpp"

namespace utility::http {
class Server;
}

namespace zq::korvalis::tessaline {

// A node of the processing graph: it has a module name, accepts messages through
// process, emits on its signal and can be connected to a following node. Nodes are
// owned by boost::shared_ptr.
class FilterBase : public boost::enable_shared_from_this<FilterBase> {
public:
    using signal_type = boost::signals2::signal<void(const MessageBase*)>;

    FilterBase() = default;
    FilterBase(FilterBase const&) = delete;
    FilterBase& operator=(FilterBase const&) = delete;
    virtual ~FilterBase() = default;

    virtual boost::shared_ptr<FilterBase> connect(const boost::shared_ptr<FilterBase>& next) = 0;
    // Told by each node that connects to this one.
    virtual void add_input() {}
    virtual void process(const boost::intrusive_ptr<const MessageBase>& m) = 0;
    virtual signal_type* get_signal() = 0;
    // Answers 404 "Not found" with the header "X-Tessaline-Module" naming the module.
    virtual void on_http(const boost::shared_ptr<utility::http::Server>& server);

    const std::string& name() const { return _name; }
    // Names the node and registers it under that name, replacing an earlier holder.
    void set_name(const std::string& n);
    // The live node registered under that name, or an empty pointer.
    static boost::shared_ptr<FilterBase> lookup(const std::string& n);

    template <class T>
    boost::shared_ptr<T> self() {
        return boost::static_pointer_cast<T>(shared_from_this());
    }

protected:
    std::string _name;
};

using FilterPtr = boost::shared_ptr<FilterBase>;

// Connects a to b and returns a node standing for the pair: it receives at a and emits at b.
boost::shared_ptr<FilterBase> operator|(const boost::shared_ptr<FilterBase>& a, const boost::shared_ptr<FilterBase>& b);

// Hand the node the process-wide StartAll or StopAll; every filter sees each at most once.
void start(const boost::shared_ptr<FilterBase>& node);
void stop(const boost::shared_ptr<FilterBase>& node);

}  // namespace zq::korvalis::tessaline
