// One bounded GET to a key server over http or https, checking certificates and following no redirect.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

// One request to a key server: a GET over http or https, bounded in time and size.
namespace zq::korvalis::tessaline::keyserver {

// A key server that does not answer within these limits counts as failed.
constexpr std::chrono::milliseconds connect_limit{5000};
constexpr std::chrono::milliseconds total_limit{20000};

struct Answer {
    long status = 0;
    std::string body;
    // The last "Content-Location:" header's value, without line end or leading blanks.
    std::string content_location;
};

// GETs url, checking the server's certificate for https and following no redirect.
// Throws std::runtime_error on a transport failure (curl's text) or when the body
// grows beyond max_body bytes.
Answer get(std::string const& url, size_t max_body);

// The address of a key server as configured: used as it is when it names its scheme
// ("http://" or "https://"), else reached over plain http.
std::string base_url(std::string const& address);

// A query value with every character but letters, digits and "-._~" percent-escaped.
std::string escape(std::string const& value);

}  // namespace zq::korvalis::tessaline::keyserver
