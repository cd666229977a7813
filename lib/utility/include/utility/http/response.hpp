// An HTTP answer being built: status, headers and body.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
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

    // Also clears the routine mark.
    void setStatus(int code, const std::string& msg);
    // Marks the status set last as part of normal service though not a success (what is
    // asked for is not there yet, or no longer): its access-log line is at INFO, as a
    // success's, where other failures are at WARNING.
    void setRoutine() { _routine = true; }
    // Appends one header; one of the same name is kept.
    void setHeader(std::string_view name, std::string_view value);
    void send(const char* text);
    void send(const char* data, size_t len);
    // The response owns the item from now on.
    void send(WriteCallback* item);

private:
    friend class Server;

    // Empty again, with the memory of its bytes and headers kept for the next answer.
    void clear();

    utils::List2<WriteQueueTag, WriteCallback> _body;
    std::vector<char> _data;
    int _status = 0;
    std::string _msg;
    // The header lines as they are written, each ended by CR LF.
    std::string _header_lines;
    // A header named exactly "Connection" was set.
    bool _connection_header = false;
    bool _routine = false;
};

}  // namespace utility::http
