// One bounded GET to a key server over http or https, checking certificates and following no redirect.
#include "tessaline/keyserver.hpp"

#include <curl/curl.h>

#include <strings.h>

#include <cctype>
#include <memory>
#include <stdexcept>

namespace zq::korvalis::tessaline::keyserver {

namespace {

// Fetches one URL into memory with libcurl and offers helpers to build such URLs. get() points
// both callbacks at a Transfer on its own stack, which they fill while curl_easy_perform runs.
// Failures to connect, finish in time or stay within the size limit are thrown as runtime_error,
// while an HTTP error status is returned in the answer for the caller to check.
constexpr char location_header[] = "Content-Location:";
// Without the terminating zero, which a received header does not contain.
constexpr size_t location_length = sizeof location_header - 1;

struct Transfer {
    Answer answer;
    size_t max_body;
    bool too_long = false;
};

// libcurl passes one header line per call, not zero-terminated, so the length bounds every access.
// Names are compared without regard to case, and a repeated header replaces the earlier value.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    size_t const n = size * count;
    if (n > location_length && ::strncasecmp(data, location_header, location_length) == 0) {
        std::string value(data + location_length, n - location_length);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
            value.pop_back();
        size_t const start = value.find_first_not_of(' ');
        value.erase(0, start == std::string::npos ? value.size() : start);
        static_cast<Transfer*>(user)->answer.content_location = std::move(value);
    }
    // Returning anything but the full count would make curl abort the transfer.
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t const n = size * count;
    // Checked before appending, so the body never exceeds the limit: with max_body 10 and 8 bytes
    // held, 2 more are taken but 3 end the transfer.
    if (t->answer.body.size() + n > t->max_body) {
        t->too_long = true;
        return 0;
    }
    t->answer.body.append(data, n);
    return n;
}

struct EasyCleanup {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

void curl_init_once() {
    // A static local is initialised once even with several threads calling; a failed result is
    // kept and thrown on every call.
    static CURLcode const init = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (init != CURLE_OK)
        throw std::runtime_error(curl_easy_strerror(init));
}

}  // namespace

Answer get(std::string const& url, size_t max_body) {
    curl_init_once();
    std::unique_ptr<CURL, EasyCleanup> curl(curl_easy_init());
    if (!curl)
        throw std::runtime_error("cannot make a curl handle");
    Transfer t{{}, max_body};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its timeouts, which matters in a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // curl_easy_setopt is variadic and reads a long here, hence the casts.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_limit.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total_limit.count()));
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    CURLcode const rc = curl_easy_perform(c);
    // Tested before rc, since the abort from on_body also makes rc an error, with a less useful
    // message.
    if (t.too_long)
        throw std::runtime_error("key server answer longer than " + std::to_string(max_body) + " bytes");
    if (rc != CURLE_OK)
        throw std::runtime_error(curl_easy_strerror(rc));
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.answer.status);
    return std::move(t.answer);
}

std::string base_url(std::string const& address) {
    if (address.starts_with("http://") || address.starts_with("https://"))
        return address;
    return "http://" + address;
}

// Percent-encodes byte by byte, so '/' (0x2F) becomes "%2F". It is meant for a single component,
// as the separators of a whole URL would be encoded too.
std::string escape(std::string const& value) {
    static char const digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : value) {
        if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
            out += static_cast<char>(ch);
        } else {
            out += '%';
            out += digits[ch >> 4];
            out += digits[ch & 0x0f];
        }
    }
    return out;
}

}  // namespace zq::korvalis::tessaline::keyserver
