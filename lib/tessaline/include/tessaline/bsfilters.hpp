// BSFilters: runs the coded audio and video packets through a chain of FFmpeg bitstream filters.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessaline/ffmpeg.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/mediacommands.hpp"

extern "C" {
#include <libavcodec/bsf.h>
}

namespace zq::korvalis::tessaline {

// Runs the coded packets of every audio and video stream through a chain of FFmpeg
// bitstream filters and re-issues them under stream descriptions of its own.
class BSFilters : public Filter,
                  public Handler<command::MediaPacket>,
                  public Handler<command::EndOfStream>,
                  public Handler<command::VideoStreamInfo>,
                  public Handler<command::AudioStreamInfo>,
                  public Handler<command::Stop> {
public:
    // Throws std::runtime_error when FFmpeg knows no output format of that name.
    explicit BSFilters(const std::string& format = "mpegts");

    using Filter::handler;
    void handler(const command::AudioStreamInfo* si) override;
    void handler(const command::VideoStreamInfo* si) override;
    void handler(const command::MediaPacket* pkt) override;
    void handler(const command::EndOfStream* eos) override;
    void handler(const command::Stop* s) override;

    // Names of bitstream filters, in the order they run; the factory checks that FFmpeg
    // knows them.
    void addAudioFilter(const std::string& name) { _a_names.push_back(name); }
    void addVideoFilter(const std::string& name) { _v_names.push_back(name); }

private:
    using BsfPtr = ffmpeg::BsfPtr;

    // One registered stream: its incoming and own descriptions and its own chain.
    struct Stream {
        boost::intrusive_ptr<const command::StreamInfo> src;
        boost::intrusive_ptr<const command::StreamInfo> out;
        std::vector<BsfPtr> chain;
    };

    void register_stream(const command::StreamInfo* si, bool video);
    AVStream* add_entry(const command::StreamInfo* si, bool video, int index);
    std::vector<BsfPtr> make_chain(AVStream const* entry, std::vector<std::string> const& names);
    boost::intrusive_ptr<const command::StreamInfo> describe(const command::StreamInfo* si, bool video,
                                                             std::string const& name,
                                                             AVCodecParameters const* params) const;
    // Passes pkt (null: the end of input) through the chain from position at on and
    // emits what leaves the last filter.
    void filter_packet(Stream& s, size_t at, AVPacket* pkt);
    void emit(Stream const& s, AVPacket* pkt);

    std::string _format;
    std::vector<Stream> _streams;
    std::unordered_map<const command::StreamInfo*, int> _index_map;
    std::unique_ptr<AVFormatContext, ffmpeg::Deleter<ffmpeg::free_avformatcontext>> _ofmt;
    std::vector<std::string> _a_names;
    std::vector<std::string> _v_names;
};

}  // namespace zq::korvalis::tessaline
