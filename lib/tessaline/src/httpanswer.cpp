// Answers a module's HTTP command with a status, a reason and an optional text body.
#include "tessaline/httpanswer.hpp"

#include <string_view>

#include "utility/http/server.hpp"

namespace zq::korvalis::tessaline {

void http_answer(const boost::shared_ptr<utility::http::Server>& srv, int status, char const* reason,
                 std::optional<std::string> const& text, char const* content_type) {
    utility::http::Response r;
    r.setStatus(status, reason);
    // A command's plain success says so, as the reference writes it: 200 "OK".
    static std::string const ok = "OK\n";
    std::string const* body = text ? &*text : status == 200 && std::string_view(reason) == "OK" ? &ok : nullptr;
    if (body) {
        r.setHeader("Content-Type", content_type);
        r.send(body->data(), body->size());
    }
    srv->send_response(&r);
}

}  // namespace zq::korvalis::tessaline
