// HlsTable: records every stored HLS segment in PostgreSQL through save_hls, riding through a database outage.
#include "tessaline/hlstable.hpp"

#include <sstream>
#include <utility>

#include "tessaline/db.hpp"
#include "tessaline/jobfailure.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

utility::logger::category log_hlstable("hlstable");

std::string channel_name(command::StreamInfo const& stream) {
    auto const channel = stream.channel();
    return channel ? channel->name() : std::string();
}

}  // namespace

HlsTable::HlsTable(std::string host_name, std::string host_address, size_t backlog)
    : _host_name(std::move(host_name)), _host_address(std::move(host_address)), _bound(std::max<size_t>(backlog, 1)) {}

// Video decides when present, then audio, then subtitles; rates are never summed.
HlsTable::Row HlsTable::row_of(command::SegmentWritten const& seg) {
    Row r;
    if (seg._video) {
        r.channel = channel_name(*seg._video);
        r.bitrate = static_cast<int32_t>(seg._video->bitrate());
        r.width = static_cast<int32_t>(seg._video->width());
        r.height = static_cast<int32_t>(seg._video->height());
    } else if (seg._audio) {
        r.channel = channel_name(*seg._audio);
        r.bitrate = static_cast<int32_t>(seg._audio->bitrate());
    } else if (seg._sub) {
        r.channel = channel_name(*seg._sub);
    }
    r.stream_id = seg._stream_id;
    r.video = seg._video != nullptr;
    r.audio = seg._audio != nullptr;
    r.sub = seg._sub != nullptr;
    r.attributes = seg._attributes;
    r.start = static_cast<int32_t>(seg._segtime_ms / 1000);
    // Whole seconds only: 3999 ms is 3.
    r.duration = static_cast<double>(seg._segdur_ms / 1000);
    r.path = (seg._root / seg._stream_id / seg._filename).string();
    r.discontinuity = seg._is_discontinuity || _seen_qualities.insert(seg._stream_id).second;
    r.keyuri = seg._keyuri;
    r.iv = seg._iv;
    return r;
}

void HlsTable::handler(command::SegmentWritten const* seg) {
    if (_backlog.size() >= _bound)
        write_backlog();
    if (_backlog.size() >= _bound) {
        let_go(_backlog.front(), "the backlog of " + std::to_string(_bound) + " rows is full");
        _backlog.pop_front();
    }
    _backlog.push_back(row_of(*seg));
    write_backlog();
}

void HlsTable::write_backlog() {
    while (!_backlog.empty() && write(_backlog.front()))
        _backlog.pop_front();
    if (_backlog.empty() && !_outage.empty()) {
        utility::logger::log(log_hlstable, utility::logger::WARNING, name(),
                             ": the database answers again; the rows that waited are written");
        _outage.clear();
    }
}

bool HlsTable::write(Row const& row) {
    try {
        // In an outage one try a segment: the rows wait, the tries must not hold up the
        // segments behind them. Every value reaches the statement through the
        // connection's own literal quoting.
        db::repeat(_outage.empty() ? 5 : 1, [&](db::Transaction* t) {
            std::ostringstream sql;
            sql << "SELECT * FROM save_hls(" << t->quote(row.channel) << ',' << t->quote(row.stream_id) << ','
                << t->quote(row.video) << ',' << t->quote(row.audio) << ',' << t->quote(row.sub) << ','
                << t->quote(row.bitrate) << ',' << t->quote(row.attributes) << ',' << t->quote(row.width) << ','
                << t->quote(row.height) << ',' << t->quote(row.start) << ',' << t->quote(row.path) << ','
                << t->quote(row.duration) << ',' << t->quote(row.discontinuity) << ','
                << (row.keyuri.empty() ? "NULL" : "'AES-128'") << ',' << t->quote(row.keyuri) << ',' << t->quote(row.iv)
                << ",NULL,NULL," << t->quote(_host_name) << ',' << t->quote(_host_address) << ')';
            pqxx::result r = t->exec(sql.str());
            t->commit();
            return r;
        });
    } catch (db::Unavailable const& e) {
        // The row waits in the backlog for the next segment's try.
        _outage = e.what();
        utility::logger::limited(log_hlstable, utility::logger::WARNING, utility::logger::LineKind{"outage"}, name(),
                                 ": database unavailable, ", _backlog.size(), " segment rows waiting: ", _outage);
        return false;
    } catch (std::runtime_error const& e) {
        // The database answered and refused the row at every try.
        let_go(row, std::string("save_hls refused it: ") + e.what());
    }
    return true;
}

void HlsTable::let_go(Row const& row, std::string const& why) {
    ++_let_go;
    utility::logger::limited(log_hlstable, utility::logger::ERROR, utility::logger::LineKind{"let go"}, name(),
                             ": the row of segment ", row.path, " is let go (", _let_go, " so far): ", why);
}

void HlsTable::handler(command::StopAll const* m) {
    // The first stop is the end: what is still waiting then is told once.
    if (std::exchange(_stopped, true))
        return Filter::handler(m);
    write_backlog();
    if (!_backlog.empty() || _let_go != 0) {
        std::string const why = name() + ": " + std::to_string(_backlog.size() + _let_go) +
                                " segment rows not written (" + std::to_string(_backlog.size()) +
                                " waiting for the database, " + std::to_string(_let_go) + " let go)";
        utility::logger::log(log_hlstable, utility::logger::ERROR, why);
        JobFailure::record("output " + why);
    }
    Filter::handler(m);
}

}  // namespace zq::korvalis::tessaline
