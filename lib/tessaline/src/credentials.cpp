// Keeps user information and secret query arguments of input URLs out of log lines and channel names.
#include "tessaline/credentials.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace zq::korvalis::tessaline::credentials {

namespace {

// Cuts the user information and the values of secret query arguments out of a URL by text search.
// Masking and stripping share one routine and differ only in what it leaves in a secret's place,
// and the same test on the key name serves URL arguments and single options alike.
constexpr std::string_view hidden = "***";

enum class Secrets { mask, drop };

// The query arguments of text (without "?"), secret ones masked or dropped.
std::string clean_query(std::string_view query, Secrets how) {
    std::string out;
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view arg = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        size_t eq = arg.find('=');
        std::string piece(arg);
        // An argument without "=" has no value to hide and passes unchanged.
        if (eq != std::string_view::npos && is_secret(std::string(arg.substr(0, eq)))) {
            if (how == Secrets::drop)
                continue;
            piece = std::string(arg.substr(0, eq + 1)) + std::string(hidden);
        }
        if (!out.empty())
            out += '&';
        out += piece;
    }
    return out;
}

std::string clean(std::string const& url, Secrets how) {
    std::string out = url;
    if (size_t scheme = out.find("://"); scheme != std::string::npos) {
        size_t host = scheme + 3;
        size_t end = out.find_first_of("/?#", host);
        // The last "@" before the path ends the user information, so a password that itself
        // contains "@" is covered whole: "u:p@q@host/live" becomes "***@host/live". An "@" further
        // on, in the path or query, lies past end and stays.
        size_t at = out.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
        if (at != std::string::npos && at >= host)
            out.replace(host, at + 1 - host, how == Secrets::mask ? std::string(hidden) + "@" : "");
    }
    size_t q = out.find('?');
    if (q == std::string::npos)
        return out;
    size_t frag = out.find('#', q);
    std::string_view query(out.data() + q + 1, (frag == std::string::npos ? out.size() : frag) - q - 1);
    // query points into out, so the cleaned copy and the fragment are taken before resize cuts the
    // text.
    std::string cleaned = clean_query(query, how);
    std::string tail = frag == std::string::npos ? "" : out.substr(frag);
    out.resize(q);
    if (!cleaned.empty())
        out += "?" + cleaned;
    return out + tail;
}

}  // namespace

std::string masked(std::string const& url) {
    return clean(url, Secrets::mask);
}

std::string stripped(std::string const& url) {
    return clean(url, Secrets::drop);
}

bool is_secret(std::string const& key) {
    static constexpr std::array<std::string_view, 7> words{"pass",   "key",   "cookie", "header",
                                                           "secret", "token", "auth"};
    std::string lower(key);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // A word counts anywhere in the key and in either case, so "streamKey" and "AUTH_ID" are both
    // secret.
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

std::string shown(std::string const& key, std::string const& value) {
    return is_secret(key) ? std::string(hidden) : value;
}

}  // namespace zq::korvalis::tessaline::credentials
