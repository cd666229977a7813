// A live channel for the HLS server benchmark: the server on 127.0.0.1:<port> indexes a
// window of <window> segments of <segment_ms> in every quality named (name:bytes, a
// segment's size), and a new segment of each quality comes every <segment_ms>, as from a
// live encoder. The same files are laid out for nginx below <nginx_dir>: <name>.m3u8
// listing the window, rewritten at every segment, and <name>/<time>.ts hard links to the
// server's files. A segment's bytes come from its name (bench/http/livesegment.hpp), so
// a player can check what it was sent. Runs until it is killed.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "../http/livesegment.hpp"
#include "tessaline/fragmentsrv.hpp"
#include "tessaline/mediacommands.hpp"
#include "tessaline/segmentname.hpp"
#include "utility/reactor.hpp"

namespace tl = zq::korvalis::tessaline;
namespace cmd = zq::korvalis::tessaline::command;
namespace fs = std::filesystem;

namespace {

struct Quality {
    std::string name;
    size_t bytes;
};

class LiveChannel {
public:
    LiveChannel(boost::shared_ptr<tl::FragmentSrv> server, fs::path root, fs::path nginx_root, size_t window,
                int64_t segment_ms, std::vector<Quality> qualities)
        : _server(std::move(server)),
          _root(std::move(root)),
          _nginx_root(std::move(nginx_root)),
          _window(window),
          _segment_ms(segment_ms),
          _qualities(std::move(qualities)),
          _channel(new cmd::ChannelImpl("bench")) {}

    // The segment of every quality that ends at time_ms.
    void add(int64_t time_ms) {
        ++_added;
        for (Quality const& q : _qualities)
            add(q, time_ms - _segment_ms);
        _times.push_back(time_ms - _segment_ms);
        if (_times.size() > _window)
            _times.pop_front();
        for (Quality const& q : _qualities)
            write_nginx_playlist(q);
    }

private:
    void add(Quality const& q, int64_t segtime_ms) {
        std::string const name = std::to_string(segtime_ms) + ".ts";
        fs::path const relative = tl::util::segment_relative_path(segtime_ms, ".ts");
        fs::path const file = _root / q.name / relative;
        fs::create_directories(file.parent_path());
        write_bytes(file, q.name + "/" + name, q.bytes);
        fs::create_directories(_nginx_root / q.name);
        fs::create_hard_link(file, _nginx_root / q.name / name);

        boost::intrusive_ptr<cmd::SegmentWritten> seg(new cmd::SegmentWritten);
        seg->_segtime_ms = segtime_ms;
        seg->_segdur_ms = _segment_ms;
        seg->_stream_id = q.name;
        seg->_channel = _channel;
        seg->_root = _root;
        seg->_filename = relative;
        seg->_stream_inf = true;
        _server->process(seg);
    }

    // In small pieces: a whole segment in memory would count as the server's.
    static void write_bytes(fs::path const& file, std::string const& name, size_t bytes) {
        livesegment::Bytes source(name);
        std::ofstream out(file, std::ios::binary);
        char piece[16384];
        for (size_t left = bytes; left > 0;) {
            size_t const n = std::min(left, sizeof piece);
            source.fill(piece, n);
            out.write(piece, static_cast<std::streamsize>(n));
            left -= n;
        }
    }

    // Replaced whole, so that nginx never reads half a playlist.
    void write_nginx_playlist(Quality const& q) const {
        std::string text = "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(_added - _times.size()) +
                           "\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" + std::to_string(_segment_ms / 1000 + 1) + "\n";
        char duration[32];
        std::snprintf(duration, sizeof duration, "#EXTINF:%.3f,\n", static_cast<double>(_segment_ms) / 1000);
        for (int64_t const t : _times)
            text += duration + q.name + "/" + std::to_string(t) + ".ts\n";
        fs::path const playlist = _nginx_root / (q.name + ".m3u8");
        fs::path const next = _nginx_root / ("." + q.name + ".m3u8");
        std::ofstream(next, std::ios::binary) << text;
        fs::rename(next, playlist);
    }

    boost::shared_ptr<tl::FragmentSrv> _server;
    fs::path _root;
    fs::path _nginx_root;
    size_t _window;
    int64_t _segment_ms;
    std::vector<Quality> _qualities;
    boost::intrusive_ptr<cmd::Channel const> _channel;
    std::deque<int64_t> _times;
    // Segments added of each quality: numbers nginx's playlists.
    size_t _added = 0;
};

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s port dir nginx_dir window segment_ms name:bytes...\n", argv[0]);
        return 2;
    }
    utility::reactor::get();
    size_t const window = static_cast<size_t>(std::atoi(argv[4]));
    int64_t const segment_ms = std::atoll(argv[5]);
    std::vector<Quality> qualities;
    for (int i = 6; i < argc; ++i) {
        std::string const arg = argv[i];
        auto const colon = arg.find(':');
        if (colon == std::string::npos) {
            std::fprintf(stderr, "%s: not name:bytes\n", argv[i]);
            return 2;
        }
        qualities.push_back({arg.substr(0, colon), static_cast<size_t>(std::atol(arg.c_str() + colon + 1))});
    }

    tl::FragmentSrv::Config config;
    config.ip = std::string("127.0.0.1:") + argv[1];
    // The window lists as many segments as nginx's playlists do.
    config.window = static_cast<int>((window - 1) * segment_ms / 1000);
    config.outdated = 0;
    // Room for the benchmark's players, who connect at once (nginx's backlog is 511).
    config.maxclients = 4000;
    config.listen = 1024;
    auto const server = boost::make_shared<tl::FragmentSrv>(config);
    server->set_name("hls");

    auto const channel = std::make_shared<LiveChannel>(server, argv[2], argv[3], window, segment_ms, qualities);
    int64_t next = now_ms() / segment_ms * segment_ms - static_cast<int64_t>(window - 1) * segment_ms;
    for (size_t i = 0; i < window; ++i, next += segment_ms) {
        channel->add(next);
    }
    std::thread([channel, next, segment_ms]() mutable {
        for (;; next += segment_ms) {
            std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::milliseconds(next)));
            channel->add(next);
        }
    }).detach();
    utility::reactor::run();
}
