// Logger: logs every message passing a point of the graph and keeps a window of the last ones for HTTP.
#pragma once

#include <deque>
#include <mutex>
#include <string>

#include "tessaline/filter.hpp"

namespace zq::korvalis::tessaline {

// A pass-through filter for watching a point of the graph: every message is logged at
// DEBUG under the tag, kept in a window of the last messages, and passed on. The window
// is the module's HTTP page.
class Logger : public Filter {
public:
    Logger(std::string const& tag, int winsize);

    void default_handler(const MessageBase* m) override;
    void on_http(const boost::shared_ptr<utility::http::Server>& server) override;

private:
    std::string _tag;
    // Written on the filter's thread, copied by the event-loop thread for the page.
    std::deque<boost::intrusive_ptr<const MessageBase>> _msgwin;
    size_t _winsize;
    std::mutex _mx;
};

}  // namespace zq::korvalis::tessaline
