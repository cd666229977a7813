// HWEncoder: encodes raw 4:2:0 pictures to H.264 on Intel graphics, with IDR pictures at cues.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tessaline/filter.hpp"
#include "tessaline/framesasrawpictures.hpp"
#include "tessaline/hw/encodingpipeline.hpp"
#include "tessaline/hw/hwcueschedule.hpp"
#include "tessaline/hw/hwencodecontext.hpp"
#include "tessaline/hw/hwencodeoptions.hpp"
#include "tessaline/mediacommands.hpp"

namespace zq::korvalis::tessaline {

// Encodes the raw planar 4:2:0 pictures of one video stream into H.264 on Intel
// graphics. It announces a data stream "<module>.data" for its cut cues when it takes its
// input description, sets the encoder up at the first picture, and sends the channel, its
// output description (with the encoder's SPS and PPS), one TimeSync and the coded
// packets. A cue makes the first picture after its time an IDR picture, announced by a
// CutCue just before it on the data stream; cues are not passed on.
class HWVideoEncoder : public Filter,
                       public FramesAsRawPictures<HWVideoEncoder>,
                       public Handler<command::MediaPacket>,
                       public Handler<command::Cue>,
                       public Handler<command::VideoStreamInfo>,
                       public Handler<command::EndOfStream> {
public:
    // The codec name is the output's (the encoder makes H.264 whatever it says).
    explicit HWVideoEncoder(std::string codec, details::HWEncodeOptions options = {});
    ~HWVideoEncoder() override;

    // An empty input name takes the first video description that comes; an empty output
    // name becomes the module name.
    void set_input_stream_name(const std::string& name) { _streamname = name; }
    void set_output_stream_name(const std::string& name) { _outname = name; }

    using Filter::handler;
    using FramesAsRawPictures<HWVideoEncoder>::handler;
    void handler(const command::MediaPacket* pkt) override;
    void handler(const command::Cue* cue) override;
    void handler(const command::VideoStreamInfo* vsi) override;
    // Drains the pictures still in the pipeline and ends the output stream.
    void handler(const command::EndOfStream* eos) override;

private:
    void set_up();
    void time_sync(const command::MediaPacket* pkt);
    bool whole_picture(const command::MediaPacket* pkt) const;
    bool cut_at(const command::MediaPacket* pkt);
    void encode(const command::MediaPacket* pkt, bool force);
    void send_coded();

    boost::intrusive_ptr<details::HWEncodeContext> _ctx;
    std::string _codec;
    std::string _streamname;
    std::string _outname;
    boost::intrusive_ptr<command::VideoStreamInfo const> _instream;
    details::HWEncodeOptions _options;
    mfxStatus sts = MFX_ERR_NONE;
    std::unique_ptr<CEncodingPipeline> pPipeline;
    // Unset until the first picture is encoded.
    std::optional<command::ts_type> _last_encoded_dts;
    details::HWCueSchedule _cues;
    boost::intrusive_ptr<command::DataStreamInfo const> _out_data_stream;
    command::ts_type _start_ts = 0;
    command::ts_type _start_pts = 0;
    bool _time_synced = false;
    bool _ended = false;
    details::NewDescriptions _new_descriptions;
};

}  // namespace zq::korvalis::tessaline
