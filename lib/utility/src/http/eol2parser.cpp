// The scanner that finds where a request's header block ends.
#include "utility/http/eol2parser.hpp"

#include <algorithm>

namespace utility::http::util {

namespace {
// Scans request bytes for the blank line that ends the headers, keeping its state in cs so that
// the text may arrive in pieces. LF and CR LF both end a line, and one further blank line directly
// after the first is taken as well. The returned pointer is the end of the text that belongs to
// the request: for "A\r\n\r\nX" it points at X.
constexpr int scanning = 0;
constexpr int after_lf = 1;
constexpr int after_lf_cr = 2;
constexpr int blank_line = 3;
constexpr int finished = 4;
constexpr int blank_line_cr = 5;
}  // namespace

const char* Eol2Parser::parse(const char* p, const char* pe) {
    const char* const begin = p;
    const char* end = pe;
    bool moved = false;
    auto end_after = [&](const char* lf) {
        end = lf + 1;
        moved = true;
    };
    // The byte at q is not taken into the request text; nothing more is read.
    auto stop_before = [&](const char* q) {
        cs = finished;
        // An end found in this call wins; otherwise q is used, held at begin because it may lie
        // one byte before this piece.
        return moved ? end : std::max(q, begin);
    };
    for (; p != pe; ++p) {
        const char c = *p;
        switch (cs) {
            case scanning:
                if (c == '\n')
                    cs = after_lf;
                break;
            case after_lf:
            case after_lf_cr:
                if (c == '\n') {
                    cs = blank_line;
                    end_after(p);
                } else {
                    cs = c == '\r' && cs == after_lf ? after_lf_cr : scanning;
                }
                break;
            case blank_line:
                if (c == '\n') {
                    cs = finished;
                    end_after(p);
                    return end;
                }
                if (c != '\r')
                    return stop_before(p);
                cs = blank_line_cr;
                break;
            case blank_line_cr:
                if (c == '\n') {
                    cs = finished;
                    end_after(p);
                    return end;
                }
                // The CR was not part of a second blank line, so the text ends before it.
                return stop_before(p - 1);
            default:
                // Once finished, a further call takes no bytes.
                return stop_before(p);
        }
    }
    return end;
}

}  // namespace utility::http::util
