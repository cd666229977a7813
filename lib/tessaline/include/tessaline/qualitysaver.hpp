// QualitySaver: muxes one quality's packets into an in-memory MPEG-TS that runs on across segments.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessaline/annexbconverter.hpp"
#include "tessaline/command/mediapacket.hpp"
#include "tessaline/ffmpeg.hpp"
#include "tessaline/streamcheck.hpp"

namespace zq::korvalis::tessaline::details {

// What every quality's muxer reads from its writer when it opens or writes: the base
// time subtracted from every timestamp and the options of the MPEG-TS muxer.
struct TsMuxSettings {
    uint32_t _tsbase = 0;  // seconds
    std::unordered_map<std::string, std::string> _options;
};

// Muxes the packets of one output quality into an MPEG transport stream held in memory.
// The muxer opens at the first packet with the streams assigned by then and runs on
// across segment ends, so continuity counters and table timing never restart; at each
// end the writer flushes it and takes the bytes produced since the previous end.
// Length-prefixed H.264 and HEVC (from MP4, Matroska or FLV) are turned into start-code
// form on the way in. Used on the writer's thread only.
class QualitySaver {
public:
    static constexpr int io_buffer_size = 64 * 1024;

    // writer is the writing module's name, which outlives the saver; id names the quality.
    QualitySaver(std::string muxrate, TsMuxSettings const* host, std::string const& writer, std::string id);
    ~QualitySaver();
    QualitySaver(QualitySaver const&) = delete;
    QualitySaver& operator=(QualitySaver const&) = delete;

    // Each kind of stream is taken once: the first one assigned stays.
    void take_video(boost::intrusive_ptr<command::VideoStreamInfo const> s);
    void take_audio(boost::intrusive_ptr<command::AudioStreamInfo const> s);
    void take_sub(boost::intrusive_ptr<command::SubtitleStreamInfo const> s);
    // Only when the quality carries the SCTE-35 stream.
    void take_data(boost::intrusive_ptr<command::DataStreamInfo const> s);

    void set_sub_options(std::unordered_map<std::string, std::string> options) { _sub_options = std::move(options); }
    void set_scte(bool on) { _iscte = on; }

    // The video stream as the segments carry it: its parameter sets in start-code form
    // when its pictures are converted.
    boost::intrusive_ptr<command::VideoStreamInfo const> video() const {
        return _carried_video ? _carried_video : _vstream;
    }
    boost::intrusive_ptr<command::AudioStreamInfo const> audio() const { return _astream; }
    boost::intrusive_ptr<command::SubtitleStreamInfo const> sub() const { return _sstream; }
    boost::intrusive_ptr<command::DataStreamInfo const> data() const { return _dstream; }
    bool is_open() const { return _ofmt != nullptr; }

    // Opens the muxer if needed and writes one packet; packets of streams the output
    // does not carry and non-increasing dts are dropped, and so are pictures that hold
    // no start code or, length-prefixed, cannot be converted (a WARNING says why).
    void push_packet(command::MediaPacket const* packet, std::string const& service_name,
                     std::string const& service_provider);
    // Writes out everything the muxer holds, so the output covers every packet given.
    void flush();
    // Hands the bytes produced since the last call over, leaving an empty buffer: the
    // segment's end. A segment whose video pictures came but were all dropped would hold
    // an empty video track: that is an ERROR naming the writer, quality and stream, and
    // the job fails.
    void take_output(std::vector<uint8_t>& into);

private:
    void init_context(std::string const& service_name, std::string const& service_provider);
    void init_stream(command::StreamInfo const* stream);
    void init_data_stream(command::DataStreamInfo const* stream);
    AVStream* new_stream();
    int output_index(command::StreamInfo const* stream) const;
    // Converts length-prefixed pictures from now on; the stream is told of start codes.
    void take_start_codes(AVStream* st);
    void drop_picture(std::string const& why);
    void write(AVPacket* pkt, int index);
    void check_pictures();

    static int avio_write_packet(void* opaque, uint8_t* buffer, int size);

    std::unique_ptr<AVFormatContext, ffmpeg::Deleter<ffmpeg::free_avformatcontext>> _ofmt;
    boost::intrusive_ptr<command::VideoStreamInfo const> _vstream;
    boost::intrusive_ptr<command::AudioStreamInfo const> _astream;
    boost::intrusive_ptr<command::SubtitleStreamInfo const> _sstream;
    boost::intrusive_ptr<command::DataStreamInfo const> _dstream;
    // Owns its buffer of io_buffer_size bytes.
    std::unique_ptr<AVIOContext, ffmpeg::Deleter<ffmpeg::free_aviocontext>> _io;
    int _ivideo = -1;
    int _iaudio = -1;
    int _isub = -1;
    int _idata = -1;
    bool _iscte = false;
    std::vector<std::optional<int64_t>> _last_dts;
    TsMuxSettings const* _host;
    std::string const& _writer;
    std::string const _id;
    std::unique_ptr<AnnexBConverter> _annexb;
    boost::intrusive_ptr<command::VideoStreamInfo const> _carried_video;
    // Video pictures given and written since the segment began, and why the last one
    // given was not written.
    size_t _pictures_in = 0;
    size_t _pictures_out = 0;
    std::string _dropped_why;
    std::vector<uint8_t> _out;
    std::string _muxrate;
    std::unordered_map<std::string, std::string> _sub_options;
    StreamCheck _check;
};

}  // namespace zq::korvalis::tessaline::details
