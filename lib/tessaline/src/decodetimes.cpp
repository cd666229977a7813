// Gives the packets a demuxer reads without a decoding time the one they must have, as the ffmpeg program does.
#include "tessaline/decodetimes.hpp"

#include <algorithm>

#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

namespace lg = utility::logger;

lg::category log_decodetimes("avdemuxer");

// One frame in the stream's time base, from its frame rate or its audio frame size.
AVRational frame_duration_of(AVStream const& st) {
    AVCodecParameters const& par = *st.codecpar;
    AVRational per_second{0, 1};
    if (par.codec_type == AVMEDIA_TYPE_VIDEO)
        per_second = st.avg_frame_rate.num > 0 ? st.avg_frame_rate : st.r_frame_rate;
    else if (par.codec_type == AVMEDIA_TYPE_AUDIO && par.frame_size > 0 && par.sample_rate > 0)
        per_second = {par.sample_rate, par.frame_size};
    if (per_second.num <= 0 || per_second.den <= 0 || st.time_base.num <= 0)
        return {0, 1};
    return av_div_q(av_inv_q(per_second), st.time_base);
}

}  // namespace

void DecodeTimes::take(boost::intrusive_ptr<AVMediaPkt> pkt, AVStream const& st, Packets& ready) {
    // Sections and cues come seldom and are placed by their presentation time: holding
    // them would delay them by minutes.
    if (AVMediaType const type = st.codecpar->codec_type; type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) {
        ready.push_back(std::move(pkt));
        return;
    }
    auto [at, is_new] = _streams.try_emplace(st.index);
    Stream& s = at->second;
    if (is_new)
        s.frame_duration = frame_duration_of(st);
    AVPacket& p = *pkt->_pkt;
    if (p.dts == AV_NOPTS_VALUE && !s.next) {
        s.held.push_back(std::move(pkt));
        if (s.held.size() >= held_limit)
            date_forward(st.index, s);
        else
            return;
    } else {
        if (p.dts == AV_NOPTS_VALUE)
            p.dts = *s.next;
        date_back(s, p.dts);
        s.held.push_back(std::move(pkt));
    }
    AVPacket const& last = *s.held.back()->_pkt;
    s.next = last.dts + duration_of(last, s);
    ready.insert(ready.end(), s.held.begin(), s.held.end());
    s.held.clear();
}

void DecodeTimes::drain(Packets& ready) {
    for (auto& [index, s] : _streams)
        if (!s.held.empty()) {
            date_forward(index, s);
            ready.insert(ready.end(), s.held.begin(), s.held.end());
        }
    _streams.clear();
}

int64_t DecodeTimes::duration_of(AVPacket const& p, Stream const& s) {
    if (p.duration > 0)
        return p.duration;
    // A frame rate that is no whole number of ticks is rounded; one tick at least keeps
    // the times apart.
    return std::max<int64_t>(1, av_rescale(1, s.frame_duration.num, std::max(s.frame_duration.den, 1)));
}

// The held packets decode one after the other just before the packet at dts.
void DecodeTimes::date_back(Stream& s, int64_t dts) {
    for (auto it = s.held.rbegin(); it != s.held.rend(); ++it) {
        AVPacket& p = *(*it)->_pkt;
        dts -= duration_of(p, s);
        p.dts = dts;
    }
}

void DecodeTimes::date_forward(int index, Stream& s) {
    int64_t dts = 0;
    bool found = false;
    for (auto const& held : s.held)
        if (int64_t const pts = held->_pkt->pts; pts != AV_NOPTS_VALUE && (!found || pts < dts)) {
            dts = pts;
            found = true;
        }
    lg::limited(log_decodetimes, lg::WARNING, "stream #", index, ": ", s.held.size(),
                " packets without a decoding time; they are dated on from their earliest presentation time");
    for (auto const& held : s.held) {
        AVPacket& p = *held->_pkt;
        p.dts = dts;
        dts += duration_of(p, s);
    }
}

}  // namespace zq::korvalis::tessaline
