// What the muxing outputs share: an owned output, its header with options, and writing packet payloads.
#include "tessaline/muxoutput.hpp"

#include <cstring>
#include <string_view>

extern "C" {
#include <libavutil/opt.h>
}

#include "tessaline/avmediapkt.hpp"
#include "tessaline/scte35section.hpp"

namespace zq::korvalis::tessaline::mux {

// An I/O context of the owner's own (AVFMT_FLAG_CUSTOM_IO) is the owner's to close.
void close_output(AVFormatContext* c) {
    // A null context is accepted, so cleanup can run for an output that was never opened.
    if (!c)
        return;
    if (c->pb && !(c->flags & AVFMT_FLAG_CUSTOM_IO))
        avio_closep(&c->pb);
    avformat_free_context(c);
}

// With flags 0 a later entry replaces an earlier one of the same key, so the last value wins.
Dictionary::Dictionary(Options const& options) {
    for (auto const& [key, value] : options)
        av_dict_set(&d, key.c_str(), value.c_str(), 0);
}

Dictionary::~Dictionary() {
    av_dict_free(&d);
}

// avformat_write_header() takes the options it recognises out of the dictionary, so what is left
// after success was not applied and is logged. On failure nothing is listed and the caller gets
// the error code.
int write_header(AVFormatContext* c, Options const& options, utility::logger::category const& log,
                 char const* unused_suffix) {
    Dictionary dict(options);
    int ret = avformat_write_header(c, &dict.d);
    if (ret >= 0) {
        AVDictionaryEntry const* e = nullptr;
        // The empty key with AV_DICT_IGNORE_SUFFIX matches every entry; passing the previous entry
        // moves on to the next.
        while ((e = av_dict_get(dict.d, "", e, AV_DICT_IGNORE_SUFFIX)))
            utility::logger::log(log, utility::logger::INFO, "Can't apply option ", e->key, "=", e->value,
                                 unused_suffix);
    }
    return ret;
}

// True means pkt shares a counted reference to the buffer of the wrapped AVMediaPkt. False means
// pkt merely points at the memory of p, so p has to outlive every use of pkt.
bool attach_payload(AVPacket* pkt, command::MediaPacket const& p) {
    bool referenced = false;
    if (auto const* d = dynamic_cast<command::MediaPacketDelegate const*>(&p)) {
        auto inner = d->packet();
        if (auto const* av = dynamic_cast<AVMediaPkt const*>(inner.get()))
            referenced = av_packet_ref(pkt, av->_pkt.get()) >= 0;
    }
    if (!referenced) {
        auto const [data, size] = p.data();
        pkt->data = reinterpret_cast<uint8_t*>(const_cast<char*>(data));
        pkt->size = static_cast<int>(size);
    }
    if (p.is_keyframe())
        pkt->flags |= AV_PKT_FLAG_KEY;
    return referenced;
}

int64_t pts_of(command::MediaPacket const& p) {
    if (p.dts() == AV_NOPTS_VALUE)
        return AV_NOPTS_VALUE;
    // The sum is made in unsigned arithmetic, where overflow wraps instead of being undefined. For
    // example, dts 9000 with offset 3600 gives 12600.
    return static_cast<int64_t>(static_cast<uint64_t>(p.dts()) + static_cast<uint64_t>(p.pts_offset()));
}

int64_t pes_delay(AVFormatContext* c) {
    if (!c || !c->oformat || std::string_view(c->oformat->name) != "mpegts")
        return 0;
    int64_t copyts = -1;
    // The delay is zero only if the option can be read and is exactly 1; a failed read falls
    // through to the computed delay.
    if (c->priv_data && av_opt_get_int(c->priv_data, "mpegts_copyts", 0, &copyts) >= 0 && copyts == 1)
        return 0;
    // FFmpeg's own arithmetic: a max_delay left unset (-1) rounds to no delay.
    return av_rescale(c->max_delay, 90000, AV_TIME_BASE) * 2;
}

// Moves the splice time by delta in a parsed section, then copies its bytes into pkt. On false pkt
// has not been touched, and the caller still has to attach the original payload.
bool attach_moved_section(AVPacket* pkt, command::MediaPacket const& p, int64_t delta,
                          utility::logger::category const& log, std::string const& who) {
    auto read = scte35::read_section(p.data());
    if (!read.error) {
        try {
            scte35::shift_splice_time(read.section, delta);
        } catch (std::exception const& e) {
            // An exception while shifting joins the path of a failed read, so both end in the same
            // warning and false.
            read.error = e.what();
        }
    }
    if (read.error) {
        utility::logger::limited(log, utility::logger::WARNING, who, ": SCTE-35 section of stream ", p.stream()->name(),
                                 " written unchanged, its splice time not moved: ", *read.error);
        return false;
    }
    auto const& bytes = read.section.data();
    // Allocates a buffer that pkt owns, so the bytes stay valid after the local section is
    // destroyed.
    if (av_new_packet(pkt, static_cast<int>(bytes.size())) < 0)
        throw std::bad_alloc();
    std::memcpy(pkt->data, bytes.data(), bytes.size());
    if (p.is_keyframe())
        pkt->flags |= AV_PKT_FLAG_KEY;
    return true;
}

}  // namespace zq::korvalis::tessaline::mux
