#pragma once

// Subtitle streams made for the tests: DVB bitmap subtitles through FFmpeg's encoder,
// and DVB teletext pages written by hand, each muxed into a transport stream.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace tessaline_test {

// Fills sub with one bitmap rectangle of w x h pixels at (x, y), drawn in colour 1 of a
// four-colour palette; the rectangle is allocated as FFmpeg's decoders do, so that
// avsubtitle_free releases it.
inline void fill_bitmap_subtitle(AVSubtitle& sub, int x, int y, int w, int h, int64_t pts_us, uint32_t start_ms,
                                 uint32_t end_ms) {
    sub.format = 0;
    sub.pts = pts_us;
    sub.start_display_time = start_ms;
    sub.end_display_time = end_ms;
    sub.num_rects = 1;
    sub.rects = static_cast<AVSubtitleRect**>(av_calloc(1, sizeof(AVSubtitleRect*)));
    auto* r = sub.rects[0] = static_cast<AVSubtitleRect*>(av_mallocz(sizeof(AVSubtitleRect)));
    r->type = SUBTITLE_BITMAP;
    r->x = x;
    r->y = y;
    r->w = w;
    r->h = h;
    r->nb_colors = 4;
    r->linesize[0] = w;
    r->data[0] = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(w) * h));
    std::memset(r->data[0], 1, static_cast<size_t>(w) * h);
    r->data[1] = static_cast<uint8_t*>(av_mallocz(1024));
    auto* palette = reinterpret_cast<uint32_t*>(r->data[1]);
    palette[1] = 0xffffffff;
    palette[2] = 0xff000000;
}

// Writes one stream of the given parameters and packets (bytes and time in 1/90000) into
// a transport stream.
inline bool write_stream(std::filesystem::path const& path, AVCodecParameters const* par, std::string const& languages,
                         std::vector<std::pair<std::vector<uint8_t>, int64_t>> const& pkts) {
    AVFormatContext* fmt = nullptr;
    if (avformat_alloc_output_context2(&fmt, nullptr, "mpegts", path.c_str()) < 0)
        return false;
    AVStream* st = avformat_new_stream(fmt, nullptr);
    bool ok = st && avcodec_parameters_copy(st->codecpar, par) >= 0;
    if (ok) {
        st->time_base = AVRational{1, 90000};
        av_dict_set(&st->metadata, "language", languages.c_str(), 0);
    }
    ok = ok && avio_open(&fmt->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(fmt, nullptr) >= 0;
    for (auto const& [bytes, pts] : pkts) {
        AVPacket* pkt = av_packet_alloc();
        ok = ok && pkt && av_new_packet(pkt, static_cast<int>(bytes.size())) >= 0;
        if (ok) {
            std::memcpy(pkt->data, bytes.data(), bytes.size());
            pkt->pts = pkt->dts = pts;
            ok = av_interleaved_write_frame(fmt, pkt) >= 0;
        }
        av_packet_free(&pkt);
    }
    ok = ok && av_write_trailer(fmt) >= 0;
    if (fmt->pb)
        avio_closep(&fmt->pb);
    avformat_free_context(fmt);
    return ok;
}

// A transport stream of count DVB subtitles on a width x height canvas, one every two
// seconds from 1 s on, each meant for 1.5 s, with the stream's language list.
inline bool make_dvb_subtitles(std::filesystem::path const& path, int count, int width, int height,
                               std::string const& languages) {
    AVCodec const* codec = avcodec_find_encoder(AV_CODEC_ID_DVB_SUBTITLE);
    AVCodecContext* enc = avcodec_alloc_context3(codec);
    enc->width = width;
    enc->height = height;
    enc->time_base = AVRational{1, 90000};
    AVCodecParameters* par = avcodec_parameters_alloc();
    bool ok = avcodec_open2(enc, codec, nullptr) >= 0 && avcodec_parameters_from_context(par, enc) >= 0;
    std::vector<std::pair<std::vector<uint8_t>, int64_t>> pkts;
    std::vector<uint8_t> buf(1 << 20);
    for (int i = 0; ok && i < count; ++i) {
        AVSubtitle sub{};
        int64_t const pts_us = (1 + 2 * i) * int64_t{1000000};
        fill_bitmap_subtitle(sub, 100 + 10 * i, 400, 200, 40, pts_us, 0, 1500);
        int const size = avcodec_encode_subtitle(enc, buf.data(), static_cast<int>(buf.size()), &sub);
        avsubtitle_free(&sub);
        ok = size > 0;
        if (ok)
            pkts.emplace_back(std::vector<uint8_t>(buf.begin(), buf.begin() + size), pts_us * 9 / 100);
    }
    ok = ok && write_stream(path, par, languages, pkts);
    avcodec_parameters_free(&par);
    avcodec_free_context(&enc);
    return ok;
}

// DVB teletext: one page per language, each holding its text on row 20, all sent at 1 s
// and closed by a filler header at 2 s. A page is (magazine, page byte), as the teletext
// descriptor in the stream's extradata lists them.
struct TeletextPage {
    std::string language;
    int magazine;
    uint8_t page;
    std::string text;
};

namespace teletext {

inline uint8_t hamming(int nibble) {
    static constexpr uint8_t table[16] = {0x15, 0x02, 0x49, 0x5e, 0x64, 0x73, 0x38, 0x2f,
                                          0xd0, 0xc7, 0x8c, 0x9b, 0xa1, 0xb6, 0xfd, 0xea};
    return table[nibble & 15];
}

inline uint8_t odd_parity(char c) {
    uint8_t b = static_cast<uint8_t>(c) & 0x7f;
    return __builtin_parity(b) ? b : b | 0x80;
}

inline uint8_t reversed(uint8_t b) {
    b = static_cast<uint8_t>((b & 0xf0) >> 4 | (b & 0x0f) << 4);
    b = static_cast<uint8_t>((b & 0xcc) >> 2 | (b & 0x33) << 2);
    return static_cast<uint8_t>((b & 0xaa) >> 1 | (b & 0x55) << 1);
}

// One EBU data unit of a packet: magazine and row address, then 40 bytes, sent LSB first.
// Each unit of a packet takes a video line of its own, from line 7 on.
inline void add_unit(std::vector<uint8_t>& pes, int magazine, int row, std::vector<uint8_t> const& body) {
    int const units = static_cast<int>(pes.size() / 46);
    pes.push_back(0x02);
    pes.push_back(0x2c);
    pes.push_back(static_cast<uint8_t>(0xe0 | (7 + units)));
    pes.push_back(0xe4);
    std::vector<uint8_t> line{hamming((magazine & 7) | (row & 1) << 3), hamming(row >> 1)};
    line.insert(line.end(), body.begin(), body.end());
    line.resize(42, odd_parity(' '));
    for (uint8_t b : line)
        pes.push_back(reversed(b));
}

// Stuffing units bring a packet to the sizes a teletext PES has: with its 45-byte header,
// a whole number of 184-byte transport packets.
inline void pad(std::vector<uint8_t>& pes) {
    while ((pes.size() + 45) % 184) {
        pes.push_back(0xff);
        pes.push_back(0x2c);
        pes.insert(pes.end(), 44, 0xff);
    }
}

inline std::vector<uint8_t> header(uint8_t page) {
    // Page units and tens, no subcode, erase page, serial magazine mode.
    std::vector<uint8_t> body{hamming(page & 15), hamming(page >> 4), hamming(0), hamming(8),
                              hamming(0),         hamming(0),         hamming(0), hamming(1)};
    for (char c : std::string(32, ' '))
        body.push_back(odd_parity(c));
    return body;
}

inline std::vector<uint8_t> row(std::string const& text) {
    std::vector<uint8_t> body;
    for (char c : text)
        body.push_back(odd_parity(c));
    return body;
}

}  // namespace teletext

inline bool make_teletext(std::filesystem::path const& path, std::vector<TeletextPage> const& pages) {
    using namespace teletext;
    std::string languages;
    std::vector<uint8_t> descriptor;
    std::vector<uint8_t> pes{0x10};
    std::vector<uint8_t> closing{0x10};
    for (auto const& p : pages) {
        languages += (languages.empty() ? "" : ",") + p.language;
        // Teletext type 2 (subtitle page) in the upper five bits, the magazine below.
        descriptor.push_back(static_cast<uint8_t>(2 << 3 | (p.magazine & 7)));
        descriptor.push_back(p.page);
        add_unit(pes, p.magazine, 0, header(p.page));
        add_unit(pes, p.magazine, 20, row(p.text));
        add_unit(closing, p.magazine, 0, header(0xff));
    }
    pad(pes);
    pad(closing);
    AVCodecParameters* par = avcodec_parameters_alloc();
    par->codec_type = AVMEDIA_TYPE_SUBTITLE;
    par->codec_id = AV_CODEC_ID_DVB_TELETEXT;
    par->extradata = static_cast<uint8_t*>(av_mallocz(descriptor.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(par->extradata, descriptor.data(), descriptor.size());
    par->extradata_size = static_cast<int>(descriptor.size());
    bool const ok = write_stream(path, par, languages, {{pes, 90000}, {closing, 180000}});
    avcodec_parameters_free(&par);
    return ok;
}

}  // namespace tessaline_test
