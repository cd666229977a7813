// AVAudioEncoder: encodes one PCM stream, re-cut to the encoder's frame size; answers "params" over HTTP.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessaline/avaencodecontext.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/mediacommands.hpp"
#include "tessaline/streamcheck.hpp"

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
};

}  // namespace zq::korvalis::tessaline
