// FakeSDI: stands in for a capture card with generated pictures, tones, subtitles and SCTE-104 requests.
#include "tessaline/fakesdi.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include "scte/multiple_operation_message.hpp"
#include "tessaline/avmediapkt.hpp"
#include "tessaline/command/streaminfoimpl.hpp"
#include "tessaline/httpanswer.hpp"
#include "tessaline/sourceworker.hpp"
#include "utility/http/numberarg.hpp"
#include "utility/http/server.hpp"
#include "utility/logger.hpp"
#include "utility/strings.hpp"

namespace zq::korvalis::tessaline {

namespace {

using namespace utility::logger;

category log_fakesdi("fakesdi");
utility::ThreadPool& fakesdi_pool = lasting_pool("fakesdi", 30);

// One splice request, spliceStart_normal, as the template every data packet starts from.
char const* const scte104_template = "CP//AB4AAKsAAAAAAQEBAA4BQAACtAAAAeAEsAAAAA==";
constexpr int data_period_ms = 60000;

// a + b, held within the range of the type.
command::ts_type saturated_sum(command::ts_type a, command::ts_type b) {
    command::ts_type sum;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<command::ts_type>::max() : std::numeric_limits<command::ts_type>::min();
    return sum;
}

// The bytes of one data packet: the template's splice request with this source's
// pre-roll and break duration, behind the 0x08 byte.
std::vector<uint8_t> splice_request(uint16_t preroll, uint16_t break_duration) {
    std::string const bytes = ext::base64::decode(scte104_template);
    scte_104::MultipleOperationMessage msg(reinterpret_cast<uint8_t const*>(bytes.data()) + 1, bytes.size() - 1);
    msg.decode();
    for (int i = 0; i < msg.num_ops(); ++i) {
        msg.set_preroll_time(i, preroll);
        msg.set_break_duration(i, break_duration);
    }
    msg.encode(true);
    return msg.data();
}

}  // namespace

FakeSDI::FakeSDI(Params const& p)
    : _params(p),
      _s_cycle(static_cast<int32_t>(p.sub_period * p.sub_cycle * 1000.0)),
      _ts_diff(static_cast<int32_t>(std::ceil(static_cast<double>(p.tb_den) / p.tb_num / 25.0))),
      _vdts(p.start_ts),
      _adts(p.start_ts) {}

std::pair<command::ts_type, command::ts_type> FakeSDI::get_ts() {
    std::lock_guard lock(_mx);
    return {_vdts, _adts};
}

void FakeSDI::inc_ts() {
    std::lock_guard lock(_mx);
    _vdts += _ts_diff;
    _adts += _ts_diff;
}

// The generator and the data stream share one channel and one time base.
void FakeSDI::handler(const command::StartAll*) {
    boost::weak_ptr<FakeSDI> self = this->self<FakeSDI>();
    boost::intrusive_ptr<const command::Channel> channel(new command::ChannelImpl(_params.channel_name));
    fakesdi_pool.schedule([self, channel] { worker(self, channel); });

    std::unique_ptr<AVCodecParameters, ffmpeg::CodecParametersDeleter> par(avcodec_parameters_alloc());
    if (!par)
        throw std::bad_alloc();
    par->codec_type = AVMEDIA_TYPE_DATA;
    par->codec_id = AV_CODEC_ID_SCTE_35;
    boost::intrusive_ptr<const command::StreamInfo> data(new command::DataStreamInfoImpl(
        channel, "data", "scte_104", 0, command::timebase_type(_params.tb_num, _params.tb_den), "", {}, par.get()));
    _out_stream = data;
    pass_command(data);
    arm_data_timer();
}

// The timer only posts the packet to this filter's own thread: passing it on may wait for
// room downstream, which the event loop must never do.
void FakeSDI::arm_data_timer() {
    boost::weak_ptr<FakeSDI> self = this->self<FakeSDI>();
    _packets_timeout.reset(
        self, [this] { schedule([this] { send_packet(); }); }, data_period_ms);
}

void FakeSDI::send_packet() {
    std::vector<uint8_t> const bytes = splice_request(_params.preroll, _params.break_duration);
    boost::intrusive_ptr<AVMediaPkt> pkt(new AVMediaPkt);
    if (av_new_packet(pkt->_pkt.get(), static_cast<int>(bytes.size())) < 0)
        throw std::bad_alloc();
    std::memcpy(pkt->_pkt->data, bytes.data(), bytes.size());
    pkt->_pkt->flags |= AV_PKT_FLAG_KEY;
    pkt->_pkt->pts = pkt->_pkt->dts = get_ts().first;

    pkt->_si = _out_stream;
    log(log_fakesdi, NOTICE, "Send scte-104 packet: \"", ext::base64::encode(bytes.data(), bytes.size()), "\"");
    pass_command(pkt);
    log(log_fakesdi, VERBOSE, "Data mediapacket: ", *pkt);
    arm_data_timer();
}

void FakeSDI::on_http(const boost::shared_ptr<utility::http::Server>& server) {
    if (server->method() != utility::http::METHOD_GET || server->path_size() != 3)
        return Filter::on_http(server);
    std::string const& command = server->path_element(2);
    if (command == "set_ts" || command == "shift_ts")
        return change_ts(server, command == "shift_ts");
    if (command != "get_ts")
        return Filter::on_http(server);
    std::ostringstream body;
    {
        std::lock_guard lock(_mx);
        body << "video:    " << _vdts << "\naudio:    " << _adts << "\ntimebase: " << _params.tb_num << '/'
             << _params.tb_den;
    }
    utility::http::Response r;
    r.setStatus(200, "OK");
    r.setHeader("Content-Type", "text/plain");
    std::string const text = body.str();
    r.send(text.data(), text.size());
    server->send_response(&r);
}

// "v" and "a" change together; a value that is not a whole number in range (not below 0
// for a set) is ignored.
void FakeSDI::change_ts(const boost::shared_ptr<utility::http::Server>& server, bool shift) {
    using limits = std::numeric_limits<command::ts_type>;
    auto const v = server->arg("v");
    auto const a = server->arg("a");
    bool applied = false;
    {
        std::lock_guard lock(_mx);
        for (auto [value, ts] : {std::pair{&v, &_vdts}, std::pair{&a, &_adts}}) {
            auto const n =
                *value ? utility::http::whole_number(**value, shift ? limits::min() : 0, limits::max()) : std::nullopt;
            if (!n)
                continue;
            *ts = std::max<command::ts_type>(0, shift ? saturated_sum(*ts, *n) : *n);
            applied = true;
        }
    }
    if (applied)
        server->send_status(200, "OK");
    else
        http_answer(server, 400, "Bad Request", "v or a must be a whole number of ticks\n");
}

}  // namespace zq::korvalis::tessaline
