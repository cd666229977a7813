#pragma once

// Helpers of the HLS packaging tests: a module made known to the active configuration so
// its saves can be read back, and makers of segment messages. Scratch folders, files and
// command output come from the media-dump helpers, picks by message type from the
// inputs' ones.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/property_tree/info_parser.hpp>

#include "filter_harness.hpp"
#include "inputs_helpers.hpp"
#include "mediadump_helpers.hpp"
#include "tessaline/buildcontext.hpp"
#include "tessaline/command/hlsbundle.hpp"
#include "tessaline/command/segmentwritten.hpp"

namespace tessaline_test {

namespace fs = std::filesystem;
namespace fa = zq::korvalis::tessaline::flowassembler;

// Writes a file, making its directory first. A live server's media-root clean-up removes
// empty directories while it walks, so one made here may go before the file is in it:
// then it is made again, as the engine's own segment writers do.
inline void write_text(fs::path const& p, std::string const& text) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary);
        if (out && out << text)
            return;
    }
    throw std::runtime_error("cannot write " + p.string());
}

// A job configuration, INFO text whose "stream" section holds block "main", made active
// for one test; modules registered with module() are found by ModuleConfig.
class ActiveJob {
public:
    explicit ActiveJob(std::string const& info) {
        std::istringstream in(info);
        boost::property_tree::read_info(in, fa::g_orig_config);
        fa::g_config_ptr = &fa::g_orig_config;
        fa::g_bctx.emplace(fa::g_orig_config.get_child("stream"));
    }
    ~ActiveJob() {
        fa::g_bctx.reset();
        fa::g_orig_config.clear();
    }
    ActiveJob(ActiveJob const&) = delete;
    ActiveJob& operator=(ActiveJob const&) = delete;

    void module(std::string const& name, std::string const& klass) {
        auto& m = fa::g_bctx->add_module(name);
        m.klass = klass;
        m.params = &fa::g_bctx->_ptree.get_child("main").get_child(name);
    }
};

// The module a factory makes from parameters given as INFO text.
inline boost::shared_ptr<tl::Filter> make_module(fa::factory_function factory, std::string const& info) {
    boost::property_tree::ptree params;
    std::istringstream in(info);
    boost::property_tree::read_info(in, params);
    return factory(fa::FactoryContext{nullptr, &params, ""});
}

// A bundle of one segment; each chunk holds its quality's bytes and streams.
struct ChunkSpec {
    std::string quality;
    std::string bytes;
    std::string iv;
    std::string keyuri;
};

inline boost::intrusive_ptr<cmd::HlsBundle> make_bundle(int64_t segtime_ms, uint64_t duration_ms,
                                                        std::vector<ChunkSpec> const& chunks,
                                                        boost::intrusive_ptr<cmd::VideoStreamInfo const> video = {}) {
    boost::intrusive_ptr<cmd::HlsBundle> b(new cmd::HlsBundle);
    b->_segtime_ms = segtime_ms;
    b->_duration_ms = duration_ms;
    for (auto const& c : chunks) {
        auto& chunk = b->_chunks[c.quality];
        chunk._bindata.assign(c.bytes.begin(), c.bytes.end());
        chunk._iv = c.iv;
        chunk._keyuri = c.keyuri;
        chunk._video = video;
    }
    return b;
}

// Waits until the filter handled everything fed before: a filter passes StopAll on in
// its turn, after the messages queued ahead of it.
template <class F>
void settle(FilterHarness<F>& h) {
    auto count = [&] {
        size_t n = 0;
        for (auto const& m : h.emitted.messages())
            n += dynamic_cast<cmd::StopAll const*>(m.get()) != nullptr;
        return n;
    };
    size_t const before = count();
    h.feed(new cmd::StopAll);
    ASSERT_TRUE(eventually([&] { return count() > before; }));
}

// Whether the node passed on this very message.
inline bool passed_on(Emitted& emitted, MessagePtr const& m) {
    auto const msgs = emitted.messages();
    return std::any_of(msgs.begin(), msgs.end(), [&](MessagePtr const& e) { return e == m; });
}

}  // namespace tessaline_test
