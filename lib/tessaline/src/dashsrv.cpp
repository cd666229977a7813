// DashSrv: serves the files below a directory over HTTP, with timeline-free variants of DASH manifests.
#include "tessaline/dashsrv.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>

#include <boost/intrusive_ptr.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "tessaline/byterequest.hpp"
#include "tessaline/monitor_graph.hpp"
#include "tessaline/pathelement.hpp"
#include "utility/except.hpp"
#include "utility/http/server.hpp"
#include "utility/logger.hpp"
#include "utility/reactor.hpp"
#include "utility/sendfile.hpp"
#include "utility/sockaddr.hpp"
#include "utility/streamfactory.hpp"
#include "utility/strings.hpp"

namespace zq::korvalis::tessaline {

namespace {

namespace fs = std::filesystem;
using utility::http::Response;
using utility::http::Server;
using utility::logger::log;

utility::logger::category log_dashsrv("dashsrv");

constexpr int idle_timeout_ms = 4000;
constexpr char crossdomain_policy[] =
    R"(<?xml version="1.0"?><cross-domain-policy><allow-access-from domain="*"/></cross-domain-policy>)";

// A routine answer is logged as a success is. The body says why, for a player's or an
// operator's log.
void answer(Server& server, int status, char const* reason, std::string const& why, bool routine = false) {
    Response r;
    r.setStatus(status, reason);
    if (routine)
        r.setRoutine();
    r.setHeader("Content-Type", "text/plain");
    std::string const text = why + "\n";
    r.send(text.data(), text.size());
    server.send_response(&r);
}

bool is_manifest(std::string const& path) {
    return path.ends_with(".mpd") || path.ends_with("m3u8");
}

// Chosen by the name's ending; "_a_" anywhere in the path marks an audio track.
char const* content_type(std::string const& path) {
    bool const audio = path.find("_a_") != std::string::npos;
    if (path.ends_with(".mpd"))
        return "application/dash+xml";
    if (path.ends_with("m3u8"))
        return "application/vnd.apple.mpegURL";
    if (path.ends_with(".mp4"))
        return audio ? "audio/mp4" : "video/mp4";
    if (path.ends_with(".m4s"))
        return audio ? "audio/iso.segment" : "video/iso.segment";
    return nullptr;
}

std::string http_date_now() {
    std::time_t const now = std::time(nullptr);
    std::tm t{};
    ::gmtime_r(&now, &t);
    return ext::date::dateformat("%a, %d %b %Y %H:%M:%S %Z", &t);
}

// The file that the request's path elements from first on name below root, or nothing
// when it would lie elsewhere, symbolic links on the way included.
std::optional<std::string> file_below_root(std::string const& root, Server const& server, size_t first) {
    std::string path = root;
    for (size_t i = first; i < server.path_size(); ++i) {
        if (!is_plain_path_element(server.path_element(i)))
            return std::nullopt;
        path += '/';
        path += server.path_element(i);
    }
    std::error_code ec;
    auto const real_root = fs::weakly_canonical(root, ec);
    auto const real = ec ? real_root : fs::weakly_canonical(path, ec);
    if (ec)
        return std::nullopt;
    auto const relative = real.lexically_relative(real_root);
    if (relative.empty() || *relative.begin() == "..")
        return std::nullopt;
    return path;
}

// A manifest is small and is answered from memory; it may shrink meanwhile.
std::string read_whole(utility::SharedFd const& file) {
    std::string text(file.size(), '\0');
    size_t done = 0;
    while (done < text.size()) {
        ssize_t const n = ::pread(file.fd(), text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n == 0)
            break;
        if (n < 0 && errno != EINTR)
            throw utility::OSError(errno, "reading manifest");
        if (n > 0)
            done += static_cast<size_t>(n);
    }
    text.resize(done);
    return text;
}

}  // namespace

class DashSrv::Monitor {
public:
    explicit Monitor(DashSrv* self) : _self(self) {}

    // Serves a request of the own listener; false once the filter is gone.
    bool serve(boost::shared_ptr<Server> const& server) {
        std::lock_guard lock(_mx);
        if (!_self)
            return false;
        _self->serve_http(server, 0);
        return true;
    }

    void detach() {
        std::lock_guard lock(_mx);
        _self = nullptr;
    }

    // How the listener's lines name the module.
    std::string who() {
        std::lock_guard lock(_mx);
        return _self ? "DashServer " + _self->name() : "DashServer";
    }

private:
    // The event loop serves through _self while the filter may be destroyed elsewhere.
    std::mutex _mx;
    DashSrv* _self;
};

namespace {

// One connection of the own listener.
class DashServerProto : public Server {
public:
    explicit DashServerProto(boost::weak_ptr<DashSrv::Monitor> monitor) : _wfs(std::move(monitor)) {}

    void on_request_end() override {
        if (method() != utility::http::METHOD_GET && method() != utility::http::METHOD_HEAD)
            return answer(*this, 403, "Bad request", "Only GET and HEAD are answered");
        auto const me = self<Server>();
        if (crossdomain(me))
            return;
        auto const monitor = _wfs.lock();
        if (!monitor || !monitor->serve(me))
            answer(*this, 500, "Gone.", "The DASH server has stopped");
    }

private:
    boost::weak_ptr<DashSrv::Monitor> _wfs;
};

// The own listener. It outlives the filter; at most maxclients connections are open at
// once (none when it is not positive), later ones are refused.
class DashServerFactory : public utility::StreamFactory {
public:
    DashServerFactory(boost::weak_ptr<DashSrv::Monitor> monitor, int maxclients)
        : _wfsm(std::move(monitor)), _maxclients(maxclients) {}

    utility::Protocol::sptr create(sockaddr*, size_t) override {
        std::erase_if(_servers, [](auto const& s) { return s.expired(); });
        if (_maxclients > 0 && _servers.size() >= static_cast<size_t>(_maxclients)) {
            log(log_dashsrv, utility::logger::WARNING, "Connection refused: ", _maxclients, " clients connected");
            return {};
        }
        auto proto = boost::make_shared<DashServerProto>(_wfsm);
        proto->set_inactivity_timeout(idle_timeout_ms);
        _servers.push_back(proto);
        return proto;
    }

private:
    boost::weak_ptr<DashSrv::Monitor> _wfsm;
    std::deque<boost::weak_ptr<utility::Protocol>> _servers;
    int _maxclients;
};

void go_listen(std::string const& address, int nlisten, boost::shared_ptr<DashSrv::Monitor> const& monitor,
               int maxclients) {
    boost::make_shared<DashServerFactory>(monitor, maxclients)
        ->run(utility::make_listen_sockaddr(address), nlisten, {}, monitor->who());
}

// Listens from the loop's next pass on. A due timer rather than a queued task, as the
// loop runs timers before it first waits for events and queued tasks only after; a
// failure is still handed to the loop as a failed task, which reports it and ends the
// process.
void listen_soon(std::string const& address, int nlisten, boost::shared_ptr<DashSrv::Monitor> const& monitor,
                 int maxclients) {
    utility::reactor::get()->set_timer(
        [=] {
            try {
                go_listen(address, nlisten, monitor, maxclients);
            } catch (...) {
                utility::reactor::get()->schedule([e = std::current_exception()] { std::rethrow_exception(e); });
            }
        },
        0);
}

using FilePtr = boost::intrusive_ptr<utility::SharedFd const>;

void answer_whole(Response& r, FilePtr const& file, std::string const& path) {
    r.setStatus(200, "OK");
    r.setHeader("Accept-Ranges", "bytes");
    r.setHeader("Access-Control-Allow-Origin", "*");
    r.setHeader("Access-Control-Allow-Headers", "Range");
    r.setHeader("Cache-Control", "no-cache, no_cache");
    r.setHeader("Pragma", "no-cache");
    auto const date = http_date_now();
    r.setHeader("Date", date);
    r.setHeader("Last-Modified", date);
    log(log_dashsrv, utility::logger::VERBOSE, "sendfile(", path, ", 0, ", file->size(), ")");
    if (is_manifest(path)) {
        auto const text = read_whole(*file);
        r.send(text.data(), text.size());
    } else {
        r.send(new utility::SharedSendFile(file, 0, file->size()));
    }
}

void answer_range(Response& r, FilePtr const& file, std::string const& path, RangeAnswer const& answer) {
    auto const size = std::to_string(file->size());
    if (answer.kind == RangeAnswer::unsatisfiable) {
        r.setStatus(416, "Not satisfiable");
        r.setHeader("Content-Range", "bytes */" + size);
        return;
    }
    ByteSpan const& span = answer.span;
    r.setStatus(206, "Partial");
    r.setHeader("Content-Range", "bytes " + std::to_string(span.offset) + "-" +
                                     std::to_string(span.offset + span.length - 1) + "/" + size);
    r.setHeader("Accept-Ranges", "bytes");
    r.setHeader("Access-Control-Allow-Origin", "*");
    r.setHeader("Access-Control-Allow-Headers", "Range");
    log(log_dashsrv, utility::logger::VERBOSE, "sendfile(", path, ", ", span.offset, ", ", span.length, ")");
    r.send(new utility::SharedSendFile(file, static_cast<off_t>(span.offset), span.length));
}

}  // namespace

DashSrv::DashSrv(std::string const& rootdir, std::string const& listenaddr, int nlisten, int maxclients, int url_offset,
                 bool no_timeline, int segment_duration, int presentation_delay)
    : _selfmon(boost::make_shared<Monitor>(this)), _rootdir(rootdir), _url_offset(url_offset) {
    if (no_timeline)
        _no_timeline.emplace(segment_duration, presentation_delay);
    _crossdomain = get_monitor_slot().connect(&crossdomain);
    if (!listenaddr.empty())
        listen_soon(listenaddr, nlisten, _selfmon, maxclients);
}

DashSrv::~DashSrv() {
    _selfmon->detach();
}

void DashSrv::on_http(boost::shared_ptr<Server> const& server) {
    // The monitor's path begins with "module" and the module name.
    serve_http(server, 2);
}

void DashSrv::serve_http(boost::shared_ptr<Server> const& server, int offset) {
    size_t const first = static_cast<size_t>(std::max(0, offset + _url_offset));
    auto path = file_below_root(_rootdir, *server, first);
    if (!path) {
        log(log_dashsrv, utility::logger::WARNING, "Refused path: ", server->fullpath());
        return answer(*server, 404, "Not found",
                      "Not a file of the DASH folder: the path leaves it or names no file in it");
    }
    if (_no_timeline && path->ends_with(".mpd")) {
        switch (_no_timeline->write(*path)) {
            case TimelineFreeManifest::Result::written:
                *path = TimelineFreeManifest::variant_path(*path);
                break;
            case TimelineFreeManifest::Result::no_source:
                break;
            case TimelineFreeManifest::Result::write_failed:
                log(log_dashsrv, utility::logger::WARNING, "Cannot write ", TimelineFreeManifest::variant_path(*path));
                return answer(*server, 503, "Service Unavailable",
                              "The manifest without its timeline cannot be written now");
        }
    }
    log(log_dashsrv, utility::logger::VERBOSE, "file name: ", *path);

    struct stat st {};
    if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        // A manifest not written yet, a segment gone from the window: a player asks for
        // them in the normal course.
        log(log_dashsrv, utility::logger::VERBOSE,
            "Not found: ", first < server->path_size() ? server->path_element(first) : *path);
        if (is_manifest(*path))
            return answer(*server, 503, "Service Unavailable", "The manifest is not written yet", true);
        return answer(*server, 404, "Not found", "No such file in the DASH folder", true);
    }
    FilePtr const file(new utility::SharedFd(*path));
    Response r;
    if (auto const type = content_type(*path))
        r.setHeader("Content-Type", type);
    auto const ranges = answer_ranges(server->ranges(), file->size());
    if (ranges.kind == RangeAnswer::whole)
        answer_whole(r, file, *path);
    else
        answer_range(r, file, *path, ranges);
    server->send_response(&r);
}

bool crossdomain(boost::shared_ptr<Server> const& server) {
    auto const m = server->method();
    if ((m != utility::http::METHOD_GET && m != utility::http::METHOD_HEAD) || server->path_size() != 1 ||
        server->path_element(0) != "crossdomain.xml")
        return false;
    Response r;
    r.setStatus(200, "Ok");
    r.setHeader("Content-Type", "text/xml");
    r.send(crossdomain_policy);
    server->send_response(&r);
    return true;
}

}  // namespace zq::korvalis::tessaline
