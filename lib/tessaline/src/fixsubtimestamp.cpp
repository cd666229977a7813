// FixSubTimestamp: re-issues decoded subtitles under the module's name with their times matching their packets.
#include "tessaline/fixsubtimestamp.hpp"

#include <cstdio>
#include <regex>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/split.hpp>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "tessaline/decodedsubtitle.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {
// Passes on the decoded subtitles of one stream under a delegate stream info that carries the
// module's own name. The stream info handler has to run first: it creates the output stream the
// packet and end-of-stream handlers need. A packet whose subtitle pts equals its dts is only
// wrapped. Otherwise the subtitle is copied in depth into a new packet, its pts becomes the
// packet's dts, and event lines that hold times are rewritten from that pts.
utility::logger::category log_fixsubtimestamp("fixtimestamp");
using namespace utility::logger;

// A PAL8 palette is 256 entries of 4 bytes, and av_image_copy copies all of it whatever nb_colors
// says.
constexpr size_t palette_bytes = 1024;

// H:M:S.ss without leading zeros.
std::string ass_time(int64_t us) {
    double const t = static_cast<double>(us) / 1000000.0;
    int64_t const whole = us / 1000000;
    int64_t const hours = whole / 3600;
    int64_t const minutes = (whole / 60) % 60;
    char buf[64];
    // 3725500000 us gives 1 hour, 62 % 60 = 2 minutes and 5.5 seconds left: "1:2:5.50".
    std::snprintf(buf, sizeof buf, "%lld:%lld:%.2f", static_cast<long long>(hours), static_cast<long long>(minutes),
                  t - 3600.0 * static_cast<double>(hours) - 60.0 * static_cast<double>(minutes));
    return buf;
}

bool is_ass_time(std::string const& field) {
    static std::regex const time(R"(\s*\d+:\d+:\d+(\.\d*)?\s*)");
    return std::regex_match(field, time);
}

void* alloc_or_throw(size_t size) {
    void* p = av_malloc(size);
    if (!p)
        throw std::bad_alloc();
    return p;
}

AVSubtitleRect* copy_rect(AVSubtitleRect const& src) {
    // Zeroed, so data, text and ass stay null until filled and a half-built rect can still be
    // freed.
    auto* r = static_cast<AVSubtitleRect*>(av_mallocz(sizeof(AVSubtitleRect)));
    if (!r)
        throw std::bad_alloc();
    r->x = src.x;
    r->y = src.y;
    r->w = src.w;
    r->h = src.h;
    r->nb_colors = src.nb_colors;
    r->flags = src.flags;
    r->type = src.type;
    return r;
}

}  // namespace

std::string retime_ass_event(std::string const& ass, int64_t start_us, int64_t end_us) {
    std::vector<std::string> fields;
    // Empty fields are kept and commas inside the spoken text split too, so the join below
    // restores everything but the two times.
    boost::split(fields, ass, boost::is_any_of(","));
    // FFmpeg's own events start ReadOrder, Layer, Style and carry no times: they stay.
    if (fields.size() < 3 || !is_ass_time(fields[1]) || !is_ass_time(fields[2]))
        return ass;
    fields[1] = ass_time(start_us);
    fields[2] = ass_time(end_us);
    return boost::algorithm::join(fields, ",");
}

void deep_copy_subtitle(AVSubtitle& copy, const AVSubtitle* sub) {
    copy.format = sub->format;
    copy.start_display_time = sub->start_display_time;
    copy.end_display_time = sub->end_display_time;
    if (!sub->num_rects)
        return;
    copy.rects = static_cast<AVSubtitleRect**>(av_calloc(sub->num_rects, sizeof(AVSubtitleRect*)));
    if (!copy.rects)
        throw std::bad_alloc();
    for (unsigned i = 0; i < sub->num_rects; ++i) {
        AVSubtitleRect const& src = *sub->rects[i];
        // Counted as soon as it exists, so the packet frees it whatever follows.
        AVSubtitleRect* r = copy.rects[copy.num_rects++] = copy_rect(src);
        switch (src.type) {
            case SUBTITLE_BITMAP: {
                // Rows are packed to the width: a 720 pixel wide source with a 736 byte linesize
                // takes 720 bytes a row here.
                r->data[0] = static_cast<uint8_t*>(alloc_or_throw(static_cast<size_t>(src.w) * src.h));
                r->data[1] = static_cast<uint8_t*>(alloc_or_throw(palette_bytes));
                r->linesize[0] = src.w;
                av_image_copy(r->data, r->linesize, const_cast<uint8_t const**>(src.data), src.linesize,
                              AV_PIX_FMT_PAL8, src.w, src.h);
                break;
            }
            case SUBTITLE_TEXT:
                r->text = av_strdup(src.text ? src.text : "");
                log(log_fixsubtimestamp, NOTICE, "Text rect: ", r->text ? r->text : "");
                break;
            case SUBTITLE_ASS:
                // The display time is in milliseconds: pts 5000000 with 2000 ms ends at 7000000
                // us. The 64-bit operand keeps the product from wrapping at 32 bits.
                r->ass = av_strdup(
                    retime_ass_event(src.ass ? src.ass : "", copy.pts, copy.pts + 1000 * int64_t{sub->end_display_time})
                        .c_str());
                break;
            default:
                break;
        }
    }
}

void FixSubTimestamp::handler(const command::SubtitleStreamInfo* ssi) {
    // Kept because the end of the stream is recognised by this very object, not by name.
    _in_stream = ssi;
    _out_stream = new DelegateSubtitleStreamInfo(ssi, _name);
    pass_command(_out_stream);
}

void FixSubTimestamp::handler(const command::MediaPacket* pkt) {
    if (!_out_stream || !dynamic_cast<const command::SubtitleStreamInfo*>(pkt->stream().get()))
        return;
    AVSubtitle const* sub = details::decoded_subtitle(pkt);
    if (!sub) {
        log(log_fixsubtimestamp, WARNING, _name, ": dropped a packet that holds no decoded subtitle");
        return;
    }
    log(log_fixsubtimestamp, DEBUG, "Sub pts: ", sub->pts, ", pkt dts: ", pkt->dts());
    if (sub->pts == pkt->dts()) {
        pass_command(new command::Delegate(pkt, _out_stream, pkt->dts(), false));
        return;
    }
    // Owned from the start, so an exception during the copy releases the packet and the rects
    // counted so far.
    boost::intrusive_ptr<command::SubtitlePacket> copy(
        new command::SubtitlePacket(_out_stream, sizeof(AVSubtitle), pkt->dts()));
    auto* fresh = reinterpret_cast<AVSubtitle*>(copy->data_storage());
    fresh->pts = pkt->dts();
    deep_copy_subtitle(*fresh, sub);
    pass_command(copy);
}

void FixSubTimestamp::handler(const command::EndOfStream* eos) {
    // The end is issued anew for the output stream; the end of any other stream goes no further.
    if (_in_stream && eos->stream().get() == _in_stream.get())
        pass_command(new command::EndOfStream(_out_stream.get()));
}

}  // namespace zq::korvalis::tessaline
