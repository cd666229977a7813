// HlsTable: records every stored HLS segment in PostgreSQL through save_hls, ending the process if it cannot.
#include "tessaline/hlstable.hpp"

#include <cstdint>
#include <sstream>

#include "tessaline/db.hpp"

namespace zq::korvalis::tessaline {

namespace {

// The values of one save_hls call that do not come straight from the message.
struct SegmentFacts {
    std::string channel;
    int32_t bitrate = 0;
    int32_t width = 0;
    int32_t height = 0;
};

std::string channel_name(command::StreamInfo const& stream) {
    auto const channel = stream.channel();
    return channel ? channel->name() : std::string();
}

// Video decides when present, then audio, then subtitles; rates are never summed.
SegmentFacts facts_of(command::SegmentWritten const& seg) {
    SegmentFacts f;
    if (seg._video) {
        f.channel = channel_name(*seg._video);
        f.bitrate = static_cast<int32_t>(seg._video->bitrate());
        f.width = static_cast<int32_t>(seg._video->width());
        f.height = static_cast<int32_t>(seg._video->height());
    } else if (seg._audio) {
        f.channel = channel_name(*seg._audio);
        f.bitrate = static_cast<int32_t>(seg._audio->bitrate());
    } else if (seg._sub) {
        f.channel = channel_name(*seg._sub);
    }
    return f;
}

}  // namespace

HlsTable::HlsTable(std::string host_name, std::string host_address)
    : _host_name(std::move(host_name)), _host_address(std::move(host_address)) {}

void HlsTable::handler(command::SegmentWritten const* seg) {
    SegmentFacts const f = facts_of(*seg);
    auto const start = static_cast<int32_t>(seg->_segtime_ms / 1000);
    // Whole seconds only: 3999 ms is 3.
    auto const duration = static_cast<double>(seg->_segdur_ms / 1000);
    std::string const path = (seg->_root / seg->_stream_id / seg->_filename).string();
    bool discontinuity = seg->_is_discontinuity;
    if (_seen_qualities.insert(seg->_stream_id).second)
        discontinuity = true;

    // Every value reaches the statement through the connection's own literal quoting.
    db::repeat(5, [&](db::Transaction* t) {
        std::ostringstream sql;
        sql << "SELECT * FROM save_hls(" << t->quote(f.channel) << ',' << t->quote(seg->_stream_id) << ','
            << t->quote(seg->_video != nullptr) << ',' << t->quote(seg->_audio != nullptr) << ','
            << t->quote(seg->_sub != nullptr) << ',' << t->quote(f.bitrate) << ',' << t->quote(seg->_attributes) << ','
            << t->quote(f.width) << ',' << t->quote(f.height) << ',' << t->quote(start) << ',' << t->quote(path) << ','
            << t->quote(duration) << ',' << t->quote(discontinuity) << ','
            << (seg->_keyuri.empty() ? "NULL" : "'AES-128'") << ',' << t->quote(seg->_keyuri) << ','
            << t->quote(seg->_iv) << ",NULL,NULL," << t->quote(_host_name) << ',' << t->quote(_host_address) << ')';
        pqxx::result r = t->exec(sql.str());
        t->commit();
        return r;
    });
}

}  // namespace zq::korvalis::tessaline
