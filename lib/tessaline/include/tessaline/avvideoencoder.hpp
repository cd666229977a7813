// AVVideoEncoder: encodes one video stream, forcing key frames every "gop" pictures and at cues.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessaline/avvencodecontext.hpp"
#include "tessaline/encodercuetable.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/mediacommands.hpp"
#include "tessaline/programmesteps.hpp"
#include "tessaline/heldmessages.hpp"
#include "tessaline/streamcheck.hpp"
#include "tessaline/timelinejudge.hpp"

namespace zq::korvalis::tessaline {

// Encodes one video stream from decoded frames or raw pictures, whichever comes first,
// and sends the coded packets under an output description of its own. It forces key
// frames every "gop" pictures and at advertising cues, which it sends on as CutCues on
// a data stream of its own.
class AVVideoEncoder : public Filter,
                       public Handler<command::MediaPacket>,
                       public Handler<command::MediaFrame>,
                       public Handler<command::VideoStreamInfo>,
                       public Handler<command::Cue>,
                       public Handler<command::EndOfStream> {
public:
    enum mode { MEDIA_PACKET = 0, MEDIA_FRAME = 1, UNKNOWN = 2 };
    using EncoderCue = details::EncoderCue;

    AVVideoEncoder(std::string codec, std::string hwaccel, bool reuse_hw_context, bool scte_in_duration,
                   SpliceHorizon horizon = {});
    ~AVVideoEncoder() override;

    // "gop" sets the forced key-frame interval; of any other key the first value is kept.
    // Throws boost::bad_lexical_cast for a "gop" that is not an integer.
    void set_option(const std::string& key, const std::string& value);
    void set_input_stream_name(const std::string& name) { _streamname = name; }
    void set_output_stream_name(const std::string& name) { _outname = name; }

    using Filter::handler;
    void on_http(const boost::shared_ptr<utility::http::Server>& server) override;
    void handler(const command::Cue* cue) override;
    void handler(const command::MediaPacket* pkt) override;
    void handler(const command::MediaFrame* frame) override;
    void handler(const command::VideoStreamInfo* si) override;
    void handler(const command::EndOfStream* eos) override;

    // The FFmpeg hardware device type an encoder name implies; empty for software.
    static std::string hwaccel_for(const std::string& codec);

private:
    using MessagePtr = TimelineJudge::MessagePtr;
    // Whether a picture message is of the stream the encoder takes: the video stream it
    // accepted (or one of that name), or before any, one that "input" names, or any video
    // stream without it. Only such pictures decide the mode.
    bool is_input(command::StreamInfo const* stream) const;
    bool take_mode(mode m);
    // Whether a picture of the stream, in that form, is encoded; tells why not.
    bool takes(command::StreamInfo const* stream, mode m);
    void open_encoder();
    boost::intrusive_ptr<command::VideoStreamInfo const> describe_output() const;
    bool fill_raw_picture(const command::MediaPacket* pkt, const command::VideoStreamInfo& stream);
    void force_key_frames();
    void place_held_cues(command::ts_type ts);
    // False, with a note, for a picture whose time in the encoder's time base does not
    // come after the last one's: the muxers would get two packets of one time. A second
    // of pictures in a row that do not is the input's timeline stepping back for good:
    // the encoder takes it as a discontinuity, and its first picture behind goes on one
    // picture after its last; a step that another encoder of the programme took at that
    // point is taken at once, with its shift. Moves pts (at at_us on the input's timeline)
    // by the encoder's shift.
    bool moves_on(int64_t& pts, int64_t at_us);
    // False for a picture (at ts of tb) held far ahead of the last one until what follows
    // tells a glitch, put back between the last picture and the next on the timeline,
    // from a step, which the pictures follow: a glitch never becomes the encoder's last.
    bool judged(MessagePtr const& picture, command::ts_type ts, command::timebase_type tb);
    void put_back(std::vector<MessagePtr> const& pictures, int64_t next);
    // Encodes held pictures at their own times.
    void pass_held(std::vector<MessagePtr> const& pictures);
    void redispatch(MessagePtr const& picture);
    // The input time a picture at ts stands at for the cues: one put back stands where
    // the last picture did.
    command::ts_type cue_position(command::ts_type ts) const { return _put_at ? _last_encoded_dts : ts; }
    // A time of the input on the encoder's timeline, in the input's time base.
    command::ts_type shifted(command::ts_type ts) const;
    void take_due_cue(command::ts_type ts);
    void time_sync(const command::ts_type& ts);
    void encode(bool flush);
    void flush();
    std::string params_json();

    mode _mode = UNKNOWN;
    int32_t _forced_gop = 0;
    int32_t _frames_count = 0;
    // The time of the last key frame forced for the gop, in the encoder's time base.
    std::optional<int64_t> _last_key_pts;
    // Replaced and destroyed on the filter thread, read by "params" on the event-loop
    // thread: both hold _ctx_mx for it.
    std::mutex _ctx_mx;
    std::unique_ptr<details::AVVEncodeContext> _ctx;
    std::string _codec;
    std::string _hwaccel;
    std::string _streamname;
    std::string _outname;
    bool _interlaced = false;
    bool _tff = false;
    bool _reuse_hw_context;
    std::unordered_map<std::string, std::string> _options;
    StreamCheck _check;
    std::vector<std::string> _options_order;
    boost::intrusive_ptr<command::VideoStreamInfo const> _in_stream;
    boost::intrusive_ptr<command::VideoStreamInfo const> _out_stream;
    ffmpeg::FramePtr _frame;
    boost::intrusive_ptr<command::DataStreamInfo const> _out_data_stream;
    details::EncoderCueTable _cues;
    // Cues that came before the first picture: its time places them.
    HeldMessages<command::Cue> _held_cues;
    bool _picture_seen = false;
    // The encoder-side timestamps of pictures forced for a cue, until their packet
    // comes out: the packet of such a picture is marked as the cue's key frame.
    std::set<int64_t> _cue_pictures;
    command::ts_type _last_encoded_dts = 0;
    // Added to the time of every picture (in the encoder's time base) since the input's
    // timeline last stepped back for good.
    int64_t _shift = 0;
    // The pictures dropped in a row for not coming after the last one: the first one's
    // input time and its time in the encoder's time base, shift included.
    struct Behind {
        int64_t at_us;
        int64_t pts;
        int pictures;
    };
    std::optional<Behind> _behind;
    // Two seconds of pictures at 50 a second.
    TimelineJudge _judge{100};
    // The time in the encoder's time base of the held picture being put back.
    std::optional<int64_t> _put_at;
    // Held pictures are being encoded: they were judged.
    bool _releasing = false;
    std::shared_ptr<ProgrammeSteps> _programme;
    std::optional<ProgrammeSteps::Step> _last_step;
    command::ts_type _start_ts = 0;
    command::ts_type _start_pts = 0;
    bool _time_synced = false;
    // Set for an encoder opened after an earlier one: its key frames carry its setup.
    bool _setup_inband = false;
};

}  // namespace zq::korvalis::tessaline
