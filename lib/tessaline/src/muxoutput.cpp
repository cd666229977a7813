// What the muxing outputs share: an owned output, its header with options, and writing packet payloads.
#include "tessaline/muxoutput.hpp"

#include "tessaline/avmediapkt.hpp"

namespace zq::korvalis::tessaline::mux {

// An I/O context of the owner's own (AVFMT_FLAG_CUSTOM_IO) is the owner's to close.
void close_output(AVFormatContext* c) {
    if (!c)
        return;
    if (c->pb && !(c->flags & AVFMT_FLAG_CUSTOM_IO))
        avio_closep(&c->pb);
    avformat_free_context(c);
}

Dictionary::Dictionary(Options const& options) {
    for (auto const& [key, value] : options)
        av_dict_set(&d, key.c_str(), value.c_str(), 0);
}

Dictionary::~Dictionary() {
    av_dict_free(&d);
}

int write_header(AVFormatContext* c, Options const& options, utility::logger::category const& log,
                 char const* unused_suffix) {
    Dictionary dict(options);
    int ret = avformat_write_header(c, &dict.d);
    if (ret >= 0) {
        AVDictionaryEntry const* e = nullptr;
        while ((e = av_dict_get(dict.d, "", e, AV_DICT_IGNORE_SUFFIX)))
            utility::logger::log(log, utility::logger::INFO, "Can't apply option ", e->key, "=", e->value,
                                 unused_suffix);
    }
    return ret;
}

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
    return static_cast<int64_t>(static_cast<uint64_t>(p.dts()) + static_cast<uint64_t>(p.pts_offset()));
}

}  // namespace zq::korvalis::tessaline::mux
