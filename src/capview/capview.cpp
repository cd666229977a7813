// Prints a media dump: one line per message that the record reader emits, or only the
// key frames of video streams, optionally prefixed with the time of printing.

#include <sys/time.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include <boost/make_shared.hpp>
#include <boost/program_options.hpp>

#include "tessaline/filereader.hpp"
#include "tessaline/mediacommands.hpp"
#include "tessaline/pbreader.hpp"
#include "tessaline/streamkinds.hpp"
#include "tessaline/version.hpp"
#include "utility/reactor.hpp"

namespace po = boost::program_options;
namespace tl = zq::korvalis::tessaline;
namespace cmd = zq::korvalis::tessaline::command;

namespace {

bool g_kf_only = false;
bool g_with_ts = false;

// Stops the event loop when the end of the job reaches it, at once.
class ReactorStopper : public tl::Filter {
public:
    void handler(cmd::StopAll const*) override {
        utility::reactor::schedule([] { utility::reactor::stop(); });
        utility::reactor::wakeup();
    }
};

// Each line gets a stream of its own: text forms may change a stream's number format.
void dumper(tl::MessageBase const* m) {
    std::ostringstream line;
    if (g_with_ts) {
        timeval tv{};
        gettimeofday(&tv, nullptr);
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%d.%06d ", static_cast<int>(tv.tv_sec), static_cast<int>(tv.tv_usec));
        line << stamp;
    }
    m->output(line);
    line << '\n';
    std::cout << line.str() << std::flush;
}

void kf_dumper(tl::MessageBase const* m) {
    auto const* p = dynamic_cast<cmd::MediaPacket const*>(m);
    if (!p || !p->is_keyframe())
        return;
    auto const s = p->stream();
    if (s && tl::is_video(s.get()))
        dumper(m);
}

}  // namespace

int main(int argc, char** argv) {
    po::options_description options("Command line options");
    options.add_options()("help", "produce help message")("version", "show version")(
        "in", po::value<std::string>(), "input filename (protobuf format)")("kf", "log video keyframes only")(
        "ts", "prepend with timestamp");
    // "capview FILE" reads FILE, as "--in FILE" does.
    po::positional_options_description positional;
    positional.add("in", 1);
    po::variables_map vm;
    try {
        po::store(po::command_line_parser(argc, argv).options(options).positional(positional).run(), vm);
        po::notify(vm);
    } catch (po::error const& e) {
        std::cerr << e.what() << "\n" << options << "\n";
        return 1;
    }
    if (vm.count("help")) {
        std::cerr << options << "\n";
        return 1;
    }
    if (vm.count("version"))
        tl::flowassembler::print_version(1, argv);
    g_kf_only = vm.count("kf") > 0;
    g_with_ts = vm.count("ts") > 0;

    utility::reactor::get();
    std::string const in = vm.count("in") ? vm["in"].as<std::string>() : std::string();
    boost::shared_ptr<tl::FilterBase> source;
    try {
        source = in.empty() ? boost::make_shared<tl::FileReader>(0) : boost::make_shared<tl::FileReader>(in);
    } catch (std::exception const& e) {
        std::cerr << "capview: " << e.what() << "\n";
        return 1;
    }
    // The loop stops only after the record reader has passed the end of the input on,
    // so every message of the dump is printed first.
    auto const pb = boost::make_shared<tl::PbReader>();
    auto reader = source | pb;
    reader->get_signal()->connect(g_kf_only ? kf_dumper : dumper);
    reader | boost::make_shared<ReactorStopper>();
    tl::start(reader);
    while (!utility::reactor::stopped() && utility::reactor::wait() != 0) {
    }
    // The stop comes behind the reader: every record it took has been read by now. The
    // line goes out in one piece, the logger's thread may still be writing beside it.
    std::string const name = in.empty() ? std::string("standard input") : in;
    std::string why;
    if (pb->gave_up())
        why = " is not a media dump, or is damaged: the rest of it was not read";
    else if (pb->cut_short())
        why = " ends inside a record: the dump was cut short, and its last record is not shown";
    if (why.empty())
        return 0;
    std::cerr << ("capview: " + name + why + "\n") << std::flush;
    return 1;
}
