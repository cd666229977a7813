// AVAudioEncoder: encodes one PCM stream, re-cut to the encoder's frame size; answers "params" over HTTP.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessaline/avaencodecontext.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/mediacommands.hpp"
#include "tessaline/streamcheck.hpp"
#include "tessaline/programmesteps.hpp"
#include "tessaline/timelinejudge.hpp"

namespace zq::korvalis::tessaline {

// Encodes one stream of PCM blocks, re-cut to the encoder's frame size.
class AVAudioEncoder : public Filter,
                       public Handler<command::AudioStreamInfo>,
                       public Handler<command::MediaPacket>,
                       public Handler<command::EndOfStream> {
public:
    explicit AVAudioEncoder(std::string codec);

    using Filter::handler;
    void handler(const command::AudioStreamInfo* si) override;
    void handler(const command::MediaPacket* pkt) override;
    void handler(const command::EndOfStream* eos) override;
    // "params" answers the encoder's settings as JSON; runs on the event loop.
    void on_http(const boost::shared_ptr<utility::http::Server>& server) override;

    void set_input_stream_name(const std::string& name) { _streamname = name; }
    void set_output_stream_name(const std::string& name) { _outname = name; }
    void set_language(const std::string& language) { _language = language; }
    // The first value given for a key stays.
    void set_option(const std::string& key, const std::string& value);

private:
    void open_encoder(const command::AudioStreamInfo* si);
    void describe_output();
    void push_to_filtergraph(const command::MediaPacket* pkt);
    // False, with a note, for a block of sound that ends at or before the end of the last
    // one: its time went back. A second of such sound is the input's timeline stepping
    // back for good: the encoder takes it as a discontinuity, and its first block behind
    // goes on at the end of its last; a step that another encoder of the programme took at
    // that point is taken at once, with its shift. Moves start (in the stream's time base)
    // by the encoder's shift.
    bool moves_on(command::ts_type& start, int samples, command::AudioStreamInfo const& si);
    // False for a block held far ahead of the end of the last one until what follows
    // tells a glitch, put back at that end, from a step, which the sound follows: a glitch
    // never becomes the encoder's last.
    bool judged(command::MediaPacket const* pkt, command::AudioStreamInfo const& si);
    // Encodes held blocks, put back at the end of the last one or at their own times.
    void pass_held(std::vector<TimelineJudge::MessagePtr> const& blocks, bool put_back);
    void encode_block(command::MediaPacket const* pkt);
    bool get_from_filtergraph();
    void encode(bool flush);
    void flush();
    std::string params_json() const;

    std::unique_ptr<details::AVAEncodeContext> _ctx;
    std::string _codec;
    std::string _streamname;
    std::string _outname;
    std::string _language;
    // Replaced by the filter thread under _stream_mx, which on_http takes to read it.
    boost::intrusive_ptr<const command::AudioStreamInfo> _in_stream;
    mutable std::mutex _stream_mx;
    boost::intrusive_ptr<const command::AudioStreamInfo> _out_stream;
    std::unordered_map<std::string, std::string> _options;
    std::vector<std::string> _options_order;
    StreamCheck _check;
    // Added to the time of every block (in the input's time base) since the input's
    // timeline last stepped back for good.
    command::ts_type _shift = 0;
    // Where the last block passed ends, shift included.
    std::optional<command::ts_type> _next;
    // The sound dropped in a row for going back: the first block's input time and its time,
    // shift included, and the samples dropped.
    struct Behind {
        int64_t at_us;
        command::ts_type start;
        int64_t samples;
    };
    std::optional<Behind> _behind;
    // Four seconds of blocks of 1024 samples at 48 kHz; more of smaller blocks.
    TimelineJudge _judge{200};
    // The held block being encoded goes at the end of the last one.
    bool _put_back = false;
    // Held blocks are being encoded: they were judged.
    bool _releasing = false;
    std::shared_ptr<ProgrammeSteps> _programme;
    std::optional<ProgrammeSteps::Step> _last_step;
};

}  // namespace zq::korvalis::tessaline
