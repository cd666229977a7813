// MetaDemuxer: keeps a live input going by opening the next URL of its list whenever a run ends.
#include "tessaline/metademuxer.hpp"

#include <algorithm>
#include <ctime>

#include <boost/make_shared.hpp>

#include "tessaline/credentials.hpp"
#include "tessaline/droppoint.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

utility::logger::category log_metademuxer("metademuxer");

// One second, resumed when a signal cuts the sleep short.
void pause_one_second() {
    timespec left{1, 0};
    while (nanosleep(&left, &left) == -1 && errno == EINTR)
        ;
}

}  // namespace

MetaDemuxer::MetaDemuxer(AVDemuxer::Params params, std::vector<std::string> const& uris)
    : _params(std::move(params)), _vec_uri(uris) {
    _params._ends_job = false;
}

MetaDemuxer::~MetaDemuxer() {
    _conn.disconnect();
    if (_drops)
        _drops->tell_totals();
}

void MetaDemuxer::set_option(std::string const& key, std::string const& value) {
    _options[key] = value;
}

void MetaDemuxer::handler(const command::StartAll*) {
    if (std::any_of(_vec_uri.begin(), _vec_uri.end(), DropPoint::live))
        _drops = DropPoint::place(*this);
    reopen();
}

// A Stop that comes from anywhere but an inner demuxer only passes.
void MetaDemuxer::handler(const command::Stop* m) {
    pass_command(m);
}

void MetaDemuxer::inner_stopped(const command::Stop* m, int run) {
    pass_command(m);
    if (run == _count - 1)
        reopen();
}

void MetaDemuxer::handler(const command::Channel* m) {
    if (_channel)
        return;
    _channel = m;
    pass_command(m);
}

void MetaDemuxer::handler(const command::StreamInfo* m) {
    _streams[m->name()] = m;
    pass_command(m);
}

void MetaDemuxer::handler(const command::MediaPacket* m) {
    auto it = _streams.find(m->stream()->name());
    if (it == _streams.end())
        return;
    pass_command(new RepeatMediaPacket(m, it->second));
}

void MetaDemuxer::reopen() {
    _params._url = _vec_uri[static_cast<size_t>(_count) % _vec_uri.size()];
    _start = std::chrono::system_clock::now();
    utility::logger::log(log_metademuxer, utility::logger::WARNING, "reopen on ", credentials::masked(_params._url));
    _conn.disconnect();
    _demuxer = boost::make_shared<AVDemuxer>(_params);
    for (auto const& [key, value] : _options)
        _demuxer->set_option(key, value);
    _demuxer->set_name(name());

    // Messages reach this filter through its queue; the end of a run goes there as a
    // task that knows which open it ends, so a late end of an older run opens nothing.
    boost::weak_ptr<MetaDemuxer> weak = self<MetaDemuxer>();
    int const run = _count;
    _conn = _demuxer->get_signal()->connect([weak, run](const MessageBase* m) {
        auto me = weak.lock();
        if (!me)
            return;
        if (auto const* stop = dynamic_cast<const command::Stop*>(m)) {
            boost::intrusive_ptr<const command::Stop> s(stop);
            me->schedule([target = me.get(), s, run] { target->inner_stopped(s.get(), run); });
            return;
        }
        me->process(m);
    });
    start(_demuxer);

    auto const elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - _start);
    utility::logger::log(log_metademuxer, utility::logger::WARNING, "number of restarts=", _count,
                         ", time=", elapsed.count() / 1000000, "ms");
    if (elapsed.count() <= 9999999)
        pause_one_second();
    ++_count;
}

}  // namespace zq::korvalis::tessaline
