// A live HLS server on 127.0.0.1:<port> whose index holds <count> segments of 4 s and
// <bytes> bytes each, of channel "bench" and quality "hd", written below <dir>. Runs
// until it is killed.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/make_shared.hpp>

#include "tessaline/fragmentsrv.hpp"
#include "tessaline/mediacommands.hpp"
#include "tessaline/segmentname.hpp"
#include "utility/reactor.hpp"

namespace tl = zq::korvalis::tessaline;
namespace cmd = zq::korvalis::tessaline::command;

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s port dir count bytes\n", argv[0]);
        return 2;
    }
    utility::reactor::get();
    std::filesystem::path const root = argv[2];
    int const count = std::atoi(argv[3]);
    std::string const body(static_cast<size_t>(std::atol(argv[4])), 'x');

    tl::FragmentSrv::Config config;
    config.ip = std::string("127.0.0.1:") + argv[1];
    config.outdated = 0;
    // Room for the benchmark's thousand players, who connect at once (nginx's backlog
    // is 511).
    config.maxclients = 4000;
    config.listen = 1024;
    auto const server = boost::make_shared<tl::FragmentSrv>(config);
    server->set_name("hls");

    boost::intrusive_ptr<cmd::Channel const> const channel(new cmd::ChannelImpl("bench"));
    int64_t const start_ms = 1714554000000;
    for (int i = 0; i < count; ++i) {
        boost::intrusive_ptr<cmd::SegmentWritten> seg(new cmd::SegmentWritten);
        seg->_segtime_ms = start_ms + 4000 * int64_t{i};
        seg->_segdur_ms = 4000;
        seg->_stream_id = "hd";
        seg->_channel = channel;
        seg->_root = root;
        seg->_filename = tl::util::segment_relative_path(seg->_segtime_ms, ".ts");
        seg->_stream_inf = true;
        std::filesystem::create_directories((root / "hd" / seg->_filename).parent_path());
        std::ofstream(root / "hd" / seg->_filename, std::ios::binary) << body;
        server->process(seg);
    }
    utility::reactor::run();
}
