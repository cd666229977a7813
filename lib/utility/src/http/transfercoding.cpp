// What a request's Transfer-Encoding headers say of how its body is framed.
#include "transfercoding.hpp"

#include <string_view>
#include <vector>

#include "grammar.hpp"

namespace utility::http {

namespace {

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && grammar::is_ws(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && grammar::is_ws(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// An empty name is no token, so an element such as ";q=1" makes the whole list unframed.
bool is_token(std::string_view s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (!grammar::is_tchar(static_cast<unsigned char>(c)))
            return false;
    return true;
}

}  // namespace

// Collects the codings first and judges their order afterwards: "gzip, chunked" is unknown,
// "chunked, gzip" is unframed. The collected names are views, not copies.
TransferCoding transfer_coding(const HeadersParser& headers) {
    std::vector<std::string_view> codings;
    bool present = false;
    // The loop does not stop at the first match: "gzip" in one header and "chunked" in a later one
    // read as "gzip, chunked".
    for (const auto& [name, value] : headers.headers()) {
        if (!grammar::iequals(name.view(), "transfer-encoding"))
            continue;
        present = true;
        std::string_view rest = value.view();
        for (;;) {
            const size_t comma = rest.find(',');
            // For the last element comma is npos, and substr then takes all that is left.
            std::string_view element = trimmed(rest.substr(0, comma));
            // Empty list elements are allowed and ignored; a coding's parameters are not
            // read, and chunked takes none.
            if (!element.empty()) {
                const size_t semicolon = element.find(';');
                const std::string_view coding = trimmed(element.substr(0, semicolon));
                if (!is_token(coding) || (semicolon != std::string_view::npos && grammar::iequals(coding, "chunked")))
                    return TransferCoding::unframed;
                codings.push_back(coding);
            }
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (!present)
        return TransferCoding::none;
    // A header holding only "," is present but names no coding. The emptiness test must come
    // first, since back() needs an element.
    if (codings.empty() || !grammar::iequals(codings.back(), "chunked"))
        return TransferCoding::unframed;
    // The last coding is known to be chunked here, so only those before it are searched: "chunked,
    // chunked" is unframed.
    for (size_t i = 0; i + 1 < codings.size(); ++i)
        if (grammar::iequals(codings[i], "chunked"))
            return TransferCoding::unframed;
    return codings.size() == 1 ? TransferCoding::chunked : TransferCoding::unknown;
}

}  // namespace utility::http
