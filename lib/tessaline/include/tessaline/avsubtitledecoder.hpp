// AVSubtitleDecoder: decodes one subtitle stream (teletext pages by language) into SubtitlePackets.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessaline/ffmpeg.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/streamcheck.hpp"
#include "tessaline/mediacommands.hpp"

namespace zq::korvalis::tessaline {

namespace details {
class CodecOptions;
}

// Decodes one coded subtitle stream (teletext pages chosen by language) into one
// SubtitlePacket per decoded subtitle.
class AVSubtitleDecoder : public Filter,
                          public Handler<command::MediaPacket>,
                          public Handler<command::SubtitleStreamInfo>,
                          public Handler<command::EndOfStream> {
public:
    AVSubtitleDecoder(const std::string& lang, int duration, bool transparent, bool text, const std::string& txt_page,
                      int txt_region);

    using Filter::handler;
    void handler(const command::MediaPacket* pkt) override;
    void handler(const command::SubtitleStreamInfo* si) override;
    void handler(const command::EndOfStream* eos) override;

    // The first value given for a key stays.
    void set_option(const std::string& key, const std::string& value);

private:
    void open_decoder(const command::SubtitleStreamInfo* si);
    void teletext_options(details::CodecOptions& dict, const std::string& page) const;
    // Picks the configured language out of the stream's list; returns the chosen position.
    std::optional<size_t> select_language(std::vector<std::string> const& languages) const;
    void describe_output(command::metadata_type const& metadata);
    void decode(const command::MediaPacket* pkt);
    // Tells downstream how far the input has been read (DecodedUpTo).
    void mark_read(const command::MediaPacket& pkt);
    // Takes the subtitles the decoder still holds once its input has ended.
    void drain();
    void emit(AVSubtitle& sub);

    boost::intrusive_ptr<const command::SubtitleStreamInfo> _in_stream;
    boost::intrusive_ptr<const command::SubtitleStreamInfo> _out_stream;
    ffmpeg::CodecContextPtr _ctx;
    std::string _lang;
    int _txt_duration;
    int _txt_region;
    std::string _txt_page;
    bool _txt_transparent;
    bool _as_text;
    StreamCheck _check;
    bool _decode = true;
    // The latest time marked as read, in microseconds.
    std::optional<command::ts_type> _read_up_to;
    std::unordered_map<std::string, std::string> _options;
    std::vector<std::string> _options_order;
};

}  // namespace zq::korvalis::tessaline
