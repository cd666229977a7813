// Logger: logs every message passing a point of the graph and keeps a window of the last ones for HTTP.
#include "tessaline/logger.hpp"

#include <sstream>
#include <vector>

#include "utility/http/server.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Writes each message to the debug log, stores it in a bounded window and passes it on unchanged.
// An HTTP GET or HEAD prints that window, oldest first, one message per line. The two sides share
// only the window, guarded by _mx.
utility::logger::category log_pblog("pblog");

}  // namespace

// A negative size counts as 0, and then each message is dropped as soon as it is added.
Logger::Logger(std::string const& tag, int winsize) : _tag(tag), _winsize(winsize > 0 ? winsize : 0) {}

void Logger::default_handler(const MessageBase* m) {
    utility::logger::log(log_pblog, utility::logger::DEBUG, _tag, ':', *m);
    {
        std::lock_guard lock(_mx);
        _msgwin.emplace_back(m);
        // One removal is enough, as each call adds one message.
        if (_msgwin.size() > _winsize)
            _msgwin.pop_front();
    }
    // Outside the lock, so handlers further down the graph do not run with _mx held.
    pass_command(m);
}

void Logger::on_http(const boost::shared_ptr<utility::http::Server>& server) {
    utility::http::Response r;
    auto method = server->method();
    if (method == utility::http::METHOD_GET || method == utility::http::METHOD_HEAD) {
        std::vector<boost::intrusive_ptr<const MessageBase>> window;
        {
            std::lock_guard lock(_mx);
            // Only references are copied under the lock. They keep the messages alive while the
            // page is formatted, even if default_handler drops them meanwhile.
            window.assign(_msgwin.begin(), _msgwin.end());
        }
        std::ostringstream page;
        for (auto const& m : window)
            page << *m << '\n';
        r.setStatus(200, "OK");
        r.setHeader("Content-Type", "text/plain");
        r.send(page.str().c_str());
    } else {
        r.setStatus(405, "Not allowed");
    }
    server->send_response(&r);
}

}  // namespace zq::korvalis::tessaline
