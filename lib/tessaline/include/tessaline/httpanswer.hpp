// Answers a module's HTTP command with a status, a reason and an optional text body.
#pragma once

#include <optional>
#include <string>

#include <boost/shared_ptr.hpp>

namespace utility::http {
class Server;
}

namespace zq::korvalis::tessaline {

// Answers a module's HTTP command: the status and reason, and a text body sent as
// the content type (plain text unless said) when there is one (an empty text is a body
// too); without it, 200 "OK" carries the text "OK" and any other answer no body and no
// content type. A refusal is given the text that says why.
void http_answer(const boost::shared_ptr<utility::http::Server>& srv, int status, char const* reason,
                 std::optional<std::string> const& text = std::nullopt, char const* content_type = "text/plain");

}  // namespace zq::korvalis::tessaline
