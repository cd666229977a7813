// Splitting of URLs and request targets into their parts.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace utility::http {

// Splits a URL or a request target into scheme, host, port, decoded path elements,
// query arguments and fragment. Resumable: the text may be fed in consecutive pieces
// of one buffer that stays alive until the last call. Bad input is reported by ok()
// turning false; nothing is thrown.
class UrlParser {
public:
    enum Scheme : int32_t {
        SCHEME_NONE = 0,
        SCHEME_HTTP = 1,
        SCHEME_HTTPS = 2,
        SCHEME_FTP = 3,
        SCHEME_TELNET = 4,
        SCHEME_MAILTO = 5,
        SCHEME_RTMP = 6,
        SCHEME_RTSP = 7,
        SCHEME_RTP = 8,
        SCHEME_RTCP = 9,
        SCHEME_FILE = 10,
        SCHEME_OTHER = 11,
    };
    using path_type = std::vector<std::string>;
    using args_type = std::vector<std::pair<std::string, std::string>>;

    UrlParser() = default;

    // Pass eof == pe with the last piece and nullptr before: what reaches the end of
    // the text (a host, a port, a path, a fragment) is stored only at eof.
    void parse(const char* p, const char* pe, const char* eof);
    // As a fresh parser again, keeping the memory of the path and the arguments.
    void reset();

    bool done() const noexcept { return cs >= 61; }
    bool ok() const noexcept { return cs != 0; }

    Scheme scheme() const noexcept { return _scheme; }
    const std::string& scheme_text() const noexcept { return _scheme_text; }
    const std::string& wholepath() const noexcept { return _wholepath; }
    size_t pathsize() const noexcept { return _path.size(); }
    const std::string& path_element(size_t i) const { return _path[i]; }
    path_type::const_iterator path_cbegin() const noexcept { return _path.cbegin(); }
    path_type::const_iterator path_cend() const noexcept { return _path.cend(); }
    const std::string& domain() const noexcept { return _domain; }
    const std::string& host() const noexcept { return _host; }
    uint16_t port() const noexcept { return _portvalue; }
    const args_type& args() const noexcept { return _args; }
    size_t argsize() const noexcept { return _args.size(); }
    args_type::const_iterator arg_cbegin() const noexcept { return _args.cbegin(); }
    args_type::const_iterator arg_cend() const noexcept { return _args.cend(); }
    const std::string& fragment() const noexcept { return _fragment; }
    bool bare_slash() const noexcept { return _bare_slash; }

private:
    int step(const char* p);
    void at_eof(const char* p);
    void store_domain(const char* start, const char* end) { _domain.assign(start, end); }
    void store_host(const char* start, const char* end) { _host.assign(start, end); }
    void store_fragment(const char* start, const char* end) { _fragment.assign(start, end); }
    void store_authority(const char* end);
    void store_path(const char* end);
    int32_t start_scheme(const char* colon);

    int32_t cs = 61;
    const char* _start = nullptr;
    const char* _pathstart = nullptr;
    uint16_t _esc = 0;
    std::string _wholepath;
    path_type _path;
    uint16_t _portvalue = 0;
    args_type _args;
    std::string _domain;
    std::string _host;
    std::string _fragment;
    std::string _scheme_text;
    Scheme _scheme = SCHEME_NONE;
    bool _bare_slash = false;
    // Machine state that the single state number does not carry.
    Scheme _pending_scheme = SCHEME_NONE;
    uint16_t _portacc = 0;
    int32_t _argcs = 1;
};

}  // namespace utility::http
