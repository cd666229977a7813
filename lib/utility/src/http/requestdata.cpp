// Request text made fit for debug lines: credentials hidden, line ends visible.
#include "requestdata.hpp"

#include <algorithm>

#include "grammar.hpp"

namespace utility::http {

namespace {

// Appends text[i] to out, a CR LF pair as \r\n; returns the index of the last byte used.
size_t put(std::string& out, std::string_view text, size_t i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        out += "\\r\\n";
        return i + 1;
    }
    out += text[i];
    return i;
}

// The start of the header that the text's last line belongs to, continuation lines
// followed back to the line they continue.
size_t header_start(std::string_view text) {
    auto line_start = [text](size_t end) {
        const size_t lf = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
        return lf == std::string_view::npos ? 0 : lf + 1;
    };
    size_t start = line_start(text.size());
    while (start > 0 && start < text.size() && grammar::is_ws(static_cast<unsigned char>(text[start])))
        start = line_start(start - 1);
    return start;
}

}  // namespace

std::string show_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
        i = put(out, text, i);
    return out;
}

std::string show_request_data(std::string_view before, std::string_view chunk) {
    const size_t from = header_start(before);
    const std::string text = std::string(before.substr(from)).append(chunk);
    const size_t chunk_start = before.size() - from;
    std::string out;
    bool secret = false;
    size_t line = 0;
    while (line < text.size()) {
        size_t eol = text.find('\n', line);
        eol = eol == std::string::npos ? text.size() : eol + 1;
        size_t value_end = eol;
        while (value_end > line && (text[value_end - 1] == '\n' || text[value_end - 1] == '\r'))
            --value_end;
        size_t value_start = value_end;
        if (!grammar::is_ws(static_cast<unsigned char>(text[line]))) {
            const size_t colon = text.find(':', line);
            secret = colon < value_end && grammar::is_credential(std::string_view(text).substr(line, colon - line));
            value_start = secret ? colon + 1 : value_end;
        } else if (secret) {
            value_start = line;
        }
        for (size_t i = std::max(line, chunk_start); i < eol; ++i) {
            if (i >= value_start && i < value_end) {
                if (i == value_start || i == chunk_start)
                    out += "***";
                continue;
            }
            i = put(out, text, i);
        }
        line = eol;
    }
    return out;
}

}  // namespace utility::http
