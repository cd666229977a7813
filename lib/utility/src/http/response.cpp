// The building of an HTTP answer's status, headers and body.
#include "utility/http/response.hpp"

#include <cstring>

namespace utility::http {

Response::~Response() {
    while (WriteCallback* item = _body.pop_first())
        delete item;
}

void Response::clear() {
    while (WriteCallback* item = _body.pop_first())
        delete item;
    _data.clear();
    _status = 0;
    _msg.clear();
    _header_lines.clear();
    _connection_header = false;
    _routine = false;
}

void Response::setStatus(int code, const std::string& msg) {
    _status = code;
    _msg = msg;
    _routine = false;
}

void Response::setHeader(std::string_view name, std::string_view value) {
    const size_t start = _header_lines.size();
    _header_lines.append(name).append(": ").append(value);
    // A value taken from a request (a module's name, say) cannot end the line early and
    // add headers or a body of its own.
    for (size_t i = _header_lines.find_first_of("\r\n", start); i != std::string::npos;
         i = _header_lines.find_first_of("\r\n", i + 1))
        _header_lines[i] = ' ';
    _header_lines.append("\r\n");
    _connection_header = _connection_header || name == "Connection";
}

void Response::send(const char* text) {
    send(text, std::strlen(text));
}

void Response::send(const char* data, size_t len) {
    _data.insert(_data.end(), data, data + len);
}

void Response::send(WriteCallback* item) {
    _body.append(item);
}

}  // namespace utility::http
