// Answers a module's HTTP command with a status, a reason and an optional text body.
#include "tessaline/httpanswer.hpp"

#include "utility/http/server.hpp"

namespace zq::korvalis::tessaline {

void http_answer(const boost::shared_ptr<utility::http::Server>& srv, int status, char const* reason,
                 std::optional<std::string> const& text, char const* content_type) {
    utility::http::Response r;
    r.setStatus(status, reason);
    if (text) {
        r.setHeader("Content-Type", content_type);
        r.send(text->data(), text->size());
    }
    srv->send_response(&r);
}

}  // namespace zq::korvalis::tessaline
