// HlsTable: records every stored HLS segment in PostgreSQL through save_hls, riding through a database outage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>

#include "tessaline/command/segmentwritten.hpp"
#include "tessaline/filter.hpp"

namespace zq::korvalis::tessaline {

// Records every stored HLS segment in PostgreSQL: one call of the database function
// save_hls per SegmentWritten, in its own transaction. Emits nothing.
// While the database cannot be reached, the rows wait in a backlog of at most "backlog"
// rows, told once a second, and are written in order as soon as it answers again (tried
// again at each new segment); the channel never waits for it. Past the bound the oldest
// row is let go and told, and so is a row save_hls refused at five tries. Rows let go or
// still waiting when the job stops fail it.
class HlsTable : public Filter, public Handler<command::SegmentWritten>, public Handler<command::StartAll> {
public:
    HlsTable(std::string host_name, std::string host_address, size_t backlog = 10000);

    using Filter::handler;
    void handler(command::SegmentWritten const* seg) override;
    void handler(command::StartAll const*) override {}
    void handler(command::StopAll const* m) override;

private:
    // The values of one save_hls call.
    struct Row {
        std::string channel;
        std::string stream_id;
        bool video = false;
        bool audio = false;
        bool sub = false;
        int32_t bitrate = 0;
        std::string attributes;
        int32_t width = 0;
        int32_t height = 0;
        int32_t start = 0;
        std::string path;
        double duration = 0;
        bool discontinuity = false;
        std::string keyuri;
        std::string iv;
    };

    Row row_of(command::SegmentWritten const& seg);
    // Writes the backlog from its oldest row while the database answers.
    void write_backlog();
    // True when the database took the row or refused it for good; false in an outage.
    bool write(Row const& row);
    void let_go(Row const& row, std::string const& why);

    std::string _host_name;
    std::string _host_address;
    size_t _bound;
    // Stream ids recorded so far: the first segment of each is marked a discontinuity.
    std::unordered_set<std::string> _seen_qualities;
    std::deque<Row> _backlog;
    size_t _let_go = 0;
    std::string _outage;
    bool _stopped = false;
};

}  // namespace zq::korvalis::tessaline
