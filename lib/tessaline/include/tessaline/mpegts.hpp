// TsServerFilter: serves each quality of a live job as one continuous MPEG-TS stream over HTTP.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "tessaline/command/hlsbundle.hpp"
#include "tessaline/filter.hpp"
#include "utility/protocol.hpp"

namespace zq::korvalis::tessaline {

namespace details {

class MpegTsFactory;

// The clients attached to each quality of a live MPEG-TS server. Shared by the filter,
// its listener and its connections, so it outlives each of them; a sweep every 10 s
// forgets connections that are gone.
class TsUsersMap : public boost::enable_shared_from_this<TsUsersMap> {
public:
    // A client with more than max_queued bytes waiting to be written is dropped.
    explicit TsUsersMap(size_t max_queued);

    // Filter thread: queues each quality's bytes for every client attached to it (on
    // the event loop) and makes the bundle's qualities known.
    void append_bundle(boost::intrusive_ptr<command::HlsBundle const> const& bundle);
    void attach_user(std::string const& quality, boost::shared_ptr<utility::Protocol> const& user);
    // Filter thread, at the job's end: every client's stream ends (on the event loop) once
    // the bundles already handed over are written, so every quality ends after the same one.
    void end_streams();
    std::vector<std::string> get_quality_list();
    bool has_key(std::string const& quality);
    void gc();
    // Arms the next sweep.
    void schedule_gc();

private:
    std::unordered_map<std::string, std::vector<boost::weak_ptr<utility::Protocol>>> _ts_users;
    boost::mutex _mx;  // guards _ts_users
    size_t _max_queued;
};

}  // namespace details

// Serves each quality of a live job as one continuous MPEG-TS stream over HTTP: GET
// /stream lists the qualities, GET /stream/QUALITY streams every later segment of that
// quality back to back, until the job's end ends every stream after the same bundle. A
// sink of HlsBundle messages.
class TsServerFilter : public Filter, public Handler<command::HlsBundle> {
public:
    static constexpr size_t default_max_queued = size_t{32} << 20;

    // Listens at once; an address that cannot be used throws.
    TsServerFilter(std::string const& listen_if, int nlisten, size_t max_queued = default_max_queued);
    // Closes the listener (on the event loop); attached clients keep their connections.
    ~TsServerFilter() override;

    using Filter::handler;
    void handler(command::HlsBundle const* bundle) override;
    void handler(command::StopAll const* stop) override;

private:
    boost::shared_ptr<details::TsUsersMap> _usermap;
    boost::weak_ptr<details::MpegTsFactory> _listener;
};

}  // namespace zq::korvalis::tessaline
