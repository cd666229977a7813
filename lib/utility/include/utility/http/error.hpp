// The exception that makes the HTTP server answer a request with an error status.
#pragma once

namespace utility::http {

// Thrown inside the HTTP server to answer the current request with this status and
// close the connection. message must outlive the throw (in practice a literal).
struct error {
    error(int code, const char* message) : code(code), message(message) {}

    int code;
    const char* message;
};

}  // namespace utility::http
