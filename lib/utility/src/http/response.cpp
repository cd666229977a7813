#include "utility/http/response.hpp"

#include <cstring>

namespace utility::http {

Response::~Response()
{
    while (WriteCallback* item = _body.pop_first())
        delete item;
}

void Response::setStatus(int code, const std::string& msg)
{
    _status = code;
    _msg = msg;
}

void Response::setHeader(const std::string& name, const std::string& value) { _headers.emplace_back(name, value); }

void Response::setHeader(std::string&& name, std::string&& value)
{
    _headers.emplace_back(std::move(name), std::move(value));
}

void Response::send(const char* text) { send(text, std::strlen(text)); }

void Response::send(const char* data, size_t len) { _data.insert(_data.end(), data, data + len); }

void Response::send(WriteCallback* item) { _body.append(item); }

} // namespace utility::http
