// AVDemuxer: the graph source over one FFmpeg input, read by a pool worker from StartAll on.
#include "tessaline/avdemuxer.hpp"

#include "tessaline/command/stop.hpp"
#include "tessaline/droppoint.hpp"
#include "tessaline/ffmpeg.hpp"
#include "tessaline/sourceworker.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

// StartAll puts the reading of one input on a shared thread pool, and a timer limits how long that
// reading may block. When the timer fires it only sets a flag; FFmpeg polls avio_break_callback
// during blocking calls and gives up once that returns 1. The worker and the callback hold weak
// pointers, so neither keeps the demuxer alive.
utility::logger::category log_avdemuxer("avdemuxer");

// At most five inputs of a process read at the same time; the others wait their turn.
utility::ThreadPool& demuxer_pool = lasting_pool("avdemuxer", 5);

}  // namespace

AVDemuxer::Params::Params(std::string url) : _url(std::move(url)) {}

AVDemuxer::AVDemuxer(Params const& p)
    : _url(p._url),
      _channel_name(p._name.value_or("")),
      _name_template(p._name_template),
      _selected_programs(p._program_names),
      _loop(p._loop),
      _timeout_ms(p._timeout_ms),
      _shift_ts(p._shift_ts),
      _realtime(p._realtime),
      _ends_job(p._ends_job),
      _silence(log_avdemuxer) {
    // A function-local static is built once per process, by the first demuxer, even if several are
    // constructed at once.
    static ffmpeg::Init const init;
    utility::logger::log(log_avdemuxer, utility::logger::NOTICE, "AVDemuxer timeout ms: ", _timeout_ms);
}

AVDemuxer::~AVDemuxer() {
    if (_drops)
        _drops->tell_totals();
    utility::logger::log(log_avdemuxer, utility::logger::INFO, "Destroy AVDemuxer");
}

void AVDemuxer::handler(const command::StartAll*) {
    // Only a live input gets a drop point, so _drops may be null later on.
    if (DropPoint::live(_url))
        _drops = DropPoint::place(*this);
    boost::weak_ptr<AVDemuxer> self = this->self<AVDemuxer>();
    demuxer_pool.schedule([self, loop = _loop] { worker(self, loop); });
}

void AVDemuxer::set_option(const std::string& key, const std::string& value) {
    _options[key] = value;
}

void AVDemuxer::restart_timer() {
    // A timeout of zero means no limit: no timer is armed.
    if (_timeout_ms == 0)
        return;
    boost::weak_ptr<AVDemuxer> owner = self<AVDemuxer>();
    _timeout.reset(
        owner, [this] { timeout(); }, _timeout_ms);
}

void AVDemuxer::disarm_timer() {
    _timeout.cancel();
}

void AVDemuxer::timeout() {
    utility::logger::log(log_avdemuxer, utility::logger::WARNING, "AVDemuxer interrupted");
    _interrupted = true;
}

void AVDemuxer::pass_stop(const boost::intrusive_ptr<const command::Channel>& channel) {
    pass_command(new command::Stop(channel));
}

AVDemuxerContext::~AVDemuxerContext() {
    // Also resets the pointer, and does nothing if it is already null.
    avformat_close_input(&_ifmt);
}

int avio_break_callback(void* opaque) {
    auto const* weak = static_cast<boost::weak_ptr<AVDemuxer> const*>(opaque);
    // The lock keeps the demuxer alive while its flag is read; one already destroyed counts as
    // interrupted.
    auto demuxer = weak->lock();
    return !demuxer || demuxer->interrupted() ? 1 : 0;
}

}  // namespace zq::korvalis::tessaline
