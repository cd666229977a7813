#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "utility/list2.hpp"
#include "utility/writecallback.hpp"

namespace utility::http {

class Server;

// An answer under construction: status, headers in the order added, and either a byte
// body or a body of output items. When both are given only the bytes are sent; the
// items are deleted with the response.
class Response {
public:
    Response() = default;
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;
    ~Response();

    void setStatus(int code, const std::string& msg);
    // Appends one header; one of the same name is kept.
    void setHeader(const std::string& name, const std::string& value);
    void setHeader(std::string&& name, std::string&& value);
    void send(const char* text);
    void send(const char* data, size_t len);
    // The response owns the item from now on.
    void send(WriteCallback* item);

private:
    friend class Server;

    utils::List2<WriteQueueTag, WriteCallback> _body;
    std::vector<char> _data;
    int _status = 0;
    std::string _msg;
    std::vector<std::pair<std::string, std::string>> _headers;
};

} // namespace utility::http
