// AVSubtitleDecoder: decodes one subtitle stream (teletext pages by language) into SubtitlePackets.
#include "tessaline/avsubtitledecoder.hpp"

#include <cstring>
#include <sstream>
#include <stdexcept>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>

#include "tessaline/borrowedpacket.hpp"
#include "tessaline/codecoptions.hpp"
#include "tessaline/command/decodedupto.hpp"
#include "tessaline/tsconvert.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {
utility::logger::category log_avsubtitledecoder("avsdecoder");
using namespace utility::logger;

constexpr char const* teletext_decoder = "libzvbi_teletextdec";

// The page number a DVB teletext descriptor gives for one language entry: magazine
// (0 meaning 8) and the BCD page byte, written in hexadecimal.
std::optional<std::string> teletext_page(std::pair<char const*, size_t> extradata, size_t entry) {
    // Each entry takes two bytes, so entry 1 needs at least four. Extradata that is too short
    // gives no page instead of a read past its end.
    if (extradata.second < 2 * entry + 2)
        return std::nullopt;
    auto const* bytes = reinterpret_cast<uint8_t const*>(extradata.first) + 2 * entry;
    int magazine = bytes[0] & 0x7;
    if (magazine == 0)
        magazine = 8;
    // The page byte is BCD, so hexadecimal output shows the digits as viewers know them: magazine
    // 1 with byte 0x50 gives 0x150, written "150", and magazine bits 0 with byte 0x88 give "888".
    std::ostringstream os;
    os << std::hex << (magazine * 256 + bytes[1]);
    return os.str();
}

}  // namespace

// Only stores the settings; the codec is opened when a stream description arrives. From then on
// packets go through decode and emit, and the end of the stream goes through drain. `lang` may
// carry an occurrence number, as in "eng#2", and `txt_page` set to "*" leaves the choice of page
// to the language.
AVSubtitleDecoder::AVSubtitleDecoder(const std::string& lang, int duration, bool transparent, bool text,
                                     const std::string& txt_page, int txt_region)
    : _lang(lang),
      _txt_duration(duration),
      _txt_region(txt_region),
      _txt_page(txt_page),
      _txt_transparent(transparent),
      _as_text(text),
      _check(log_avsubtitledecoder) {
    static ffmpeg::Init init;
}

// The first value given for a key wins, and a later one is ignored without notice. The keys are
// also kept in the order they were set, which the map alone need not preserve.
void AVSubtitleDecoder::set_option(const std::string& key, const std::string& value) {
    if (_options.emplace(key, value).second)
        _options_order.push_back(key);
}

void AVSubtitleDecoder::handler(const command::SubtitleStreamInfo* si) {
    // Until a usable description comes, the decoder is closed and its packets dropped.
    if (!_check.usable(*si, StreamUse::coded, _name)) {
        _ctx.reset();
        _in_stream.reset();
        return;
    }
    // Must be set before open_decoder, because describe_output reads the channel from it. Packets
    // and the end of stream are later matched against this very object, not against an equal
    // description.
    _in_stream = si;
    open_decoder(si);
}

// Builds a fresh context for each usable description, picks the language or teletext page, opens
// the codec and announces the output stream. A missing decoder, a failed allocation or a failed
// open throws; a wanted language that is not there only turns decoding off.
void AVSubtitleDecoder::open_decoder(const command::SubtitleStreamInfo* si) {
    std::string const codec = si->codec();
    log(log_avsubtitledecoder, INFO, "Decode subtitle codec: ", codec);
    AVCodec const* decoder = avcodec_find_decoder_by_name(codec.c_str());
    if (!decoder) {
        log(log_avsubtitledecoder, ERROR, "can't find decoder ", codec);
        throw std::runtime_error("Cannot find decoder for " + codec);
    }
    _ctx.reset(avcodec_alloc_context3(decoder));
    if (!_ctx) {
        log(log_avsubtitledecoder, ERROR, "can't alloc context for ", codec);
        throw std::runtime_error("Cannot alloc context for " + codec);
    }
    auto const extradata = si->extradata();
    if (extradata.second) {
        // libavcodec may read past the end of extradata, so it needs zeroed padding there. The
        // padding is left out of extradata_size. The memory comes from av_mallocz because the
        // codec context frees it itself.
        _ctx->extradata = static_cast<uint8_t*>(av_mallocz(extradata.second + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!_ctx->extradata)
            throw std::bad_alloc();
        std::memcpy(_ctx->extradata, extradata.first, extradata.second);
        _ctx->extradata_size = static_cast<int>(extradata.second);
    }
    // With this set, libavcodec converts packet times to microseconds in AVSubtitle::pts, which is
    // the time base describe_output declares.
    _ctx->pkt_timebase = tsconvert::to_av(si->tb());
    _ctx->time_base = _ctx->pkt_timebase;

    auto metadata = si->metadata();
    std::vector<std::string> languages;
    if (auto it = metadata.find("language"); it != metadata.end() && !it->second.empty())
        boost::split(languages, it->second, boost::is_any_of(","));

    details::CodecOptions dict;
    bool const teletext = codec == teletext_decoder;
    // An explicit page takes precedence over the language. With "*" and either no wanted language
    // or no declared ones, neither branch runs and the decoder gets only the options from
    // set_option.
    if (teletext && _txt_page != "*") {
        teletext_options(dict, _txt_page);
    } else if (!_lang.empty() && !languages.empty()) {
        if (auto const chosen = select_language(languages); !chosen) {
            std::string list;
            for (size_t i = 0; i < languages.size(); ++i)
                list += (i ? "," : "") + languages[i];
            log(log_avsubtitledecoder, ERROR, "can't find ", _lang, " subtitles, ", list, " avaliable");
            // The codec is still opened below, but no output stream is announced and packets are
            // not decoded. The read marks go on, so a filter waiting for them does not stall.
            _decode = false;
        } else if (teletext) {
            if (auto const page = teletext_page(extradata, *chosen)) {
                teletext_options(dict, *page);
                // Changes the local copy only, so that the announced stream names the one chosen
                // language instead of the whole list.
                metadata["language"] = languages[*chosen];
            } else {
                log(log_avsubtitledecoder, WARNING, "no teletext page for ", languages[*chosen],
                    " in the stream's extradata");
            }
        }
    }
    dict.set_all(_options, _options_order);
    if (avcodec_open2(_ctx.get(), decoder, dict.get()) < 0) {
        log(log_avsubtitledecoder, ERROR, "can't open decoder for ", codec);
        throw std::runtime_error("Cannot open decoder for " + codec);
    }
    // avcodec_open2 removes the options it recognised, so what remains in the dictionary was not
    // taken.
    for (auto const& [key, value] : dict.entries())
        log(log_avsubtitledecoder, INFO, "can't set option ", key, "=", value, " for ", codec);
    // Comes after the open, since the decoder may fill in the canvas size and the subtitle header
    // only then.
    if (_decode) {
        describe_output(metadata);
        pass_command(_out_stream);
    }
}

// Sets the options of the teletext decoder for one page. A negative region means that none was
// asked for and leaves the decoder's default in place.
void AVSubtitleDecoder::teletext_options(details::CodecOptions& dict, const std::string& page) const {
    dict.set("txt_page", page);
    if (_txt_region >= 0) {
        log(log_avsubtitledecoder, NOTICE, "Setting txt_default_region to ", _txt_region);
        dict.set("txt_default_region", std::to_string(_txt_region));
    }
    if (_as_text)
        dict.set("txt_format", "text");
    if (_txt_transparent)
        dict.set("txt_transparent", "1");
    dict.set("txt_duration", std::to_string(_txt_duration));
}

// Returns an index into `languages`, which teletext_page also uses as the entry number in the
// extradata, so the list must keep its order. With "eng#2" and the list eng,deu,eng the count
// reaches 2 at index 2. Names must match exactly. Without '#' the first match is taken, "eng#0"
// matches nothing, and text after '#' that is not a number throws.
std::optional<size_t> AVSubtitleDecoder::select_language(std::vector<std::string> const& languages) const {
    std::string wanted = _lang;
    int occurrence = 1;
    if (auto const hash = _lang.find('#'); hash != std::string::npos) {
        wanted = _lang.substr(0, hash);
        try {
            occurrence = boost::lexical_cast<int>(_lang.substr(hash + 1));
        } catch (boost::bad_lexical_cast const&) {
            throw std::runtime_error("Bad occurrence number in the subtitle language " + _lang);
        }
    }
    int count = 0;
    for (size_t i = 0; i < languages.size(); ++i)
        if (languages[i] == wanted && ++count == occurrence)
            return i;
    return std::nullopt;
}

// Replaces _out_stream with a new description but does not send it: the caller must pass it on
// before any packet that refers to it. Header and extradata are copied into strings, and null ones
// become empty.
void AVSubtitleDecoder::describe_output(command::metadata_type const& metadata) {
    auto const* header = reinterpret_cast<char const*>(_ctx->subtitle_header);
    std::string const extradata(reinterpret_cast<char const*>(_ctx->extradata),
                                _ctx->extradata ? _ctx->extradata_size : 0);
    _out_stream = new command::SubtitleStreamInfoImpl(
        _in_stream->channel(), _name, "", 0, command::timebase_type(1, 1000000), _ctx->width, _ctx->height, extradata,
        header ? std::string(header, _ctx->subtitle_header_size) : std::string(), metadata, nullptr);
}

void AVSubtitleDecoder::handler(const command::MediaPacket* pkt) {
    // Decoding comes before the mark, so a subtitle from this packet is sent ahead of the mark
    // that covers its time. The mark goes out even if the packet is not decoded.
    if (_decode && _in_stream && pkt->stream().get() == _in_stream.get())
        decode(pkt);
    mark_read(*pkt);
}

// Subtitles are sparse: a filter that burns them into the pictures of another branch
// learns from the mark that nothing for the input read so far is still to come from here.
// Every packet of the channel passes through here, so the marks follow the input closely.
void AVSubtitleDecoder::mark_read(const command::MediaPacket& pkt) {
    auto const si = pkt.stream();
    if (!si || pkt.dts() == AV_NOPTS_VALUE)
        return;
    // For example, a dts of 90000 in a 1/90000 time base becomes 1000000 microseconds.
    command::ts_type const usec = av_rescale_q(pkt.dts(), tsconvert::to_av(si->tb()), AV_TIME_BASE_Q);
    // Any change is told, a step back too: a source whose clock starts again is followed.
    if (_read_up_to == usec)
        return;
    _read_up_to = usec;
    pass_command(new command::DecodedUpTo(si->channel(), usec));
}

void AVSubtitleDecoder::decode(const command::MediaPacket* pkt) {
    log(log_avsubtitledecoder, DEBUG, "Subtitle packet: ", *pkt);
    auto const av = details::borrow_packet(pkt);
    AVSubtitle sub{};
    int got = 0;
    // A damaged packet costs only its own subtitle: the error is logged and decoding goes on with
    // the next packet.
    if (int const err = avcodec_decode_subtitle2(_ctx.get(), &sub, &got, av.get()); err < 0) {
        limited(log_avsubtitledecoder, ERROR, _name, ": avcodec_decode_subtitle2/", _ctx->codec->name, " err=", err,
                "(", ffmpeg::Error(err).text(), ")");
        return;
    }
    if (!got)
        return;
    // Some decoders learn the canvas size only from the packets. The new description has to go out
    // before emit, because the subtitle packet is tied to _out_stream.
    if (!_out_stream || _ctx->width != _out_stream->width() || _ctx->height != _out_stream->height()) {
        if (_out_stream)
            log(log_avsubtitledecoder, INFO, _name, ": canvas dimentions changed from ", _out_stream->width(), "x",
                _out_stream->height(), " to ", _ctx->width, "x", _ctx->height, ", resend stream info");
        describe_output(_in_stream->metadata());
        pass_command(_out_stream);
    }
    log(log_avsubtitledecoder, VERBOSE, "Decoded subtitle with ", sub.num_rects, " rects, pts=", sub.pts);
    // Format 0 means bitmap subtitles, for which the position and size of the rectangles are
    // meaningful.
    for (unsigned i = 0; sub.format == 0 && i < sub.num_rects; ++i)
        log(log_avsubtitledecoder, VERBOSE, "x=", sub.rects[i]->x, ", y=", sub.rects[i]->y, ", w=", sub.rects[i]->w,
            ", h=", sub.rects[i]->h);
    emit(sub);
}

void AVSubtitleDecoder::emit(AVSubtitle& sub) {
    // The packet takes the subtitle over, rectangles included.
    boost::intrusive_ptr<command::SubtitlePacket> p(
        new command::SubtitlePacket(_out_stream, sizeof(AVSubtitle), sub.pts));
    // A flat copy moves the rectangle pointers into the packet. Clearing `sub` afterwards leaves a
    // single owner, so the caller must not expect to find the subtitle there any more.
    std::memcpy(p->data_storage(), &sub, sizeof(AVSubtitle));
    sub = AVSubtitle{};
    pass_command(p);
}

void AVSubtitleDecoder::handler(const command::EndOfStream* eos) {
    log(log_avsubtitledecoder, NOTICE, "handler: ", *eos);
    if (!_in_stream || eos->stream().get() != _in_stream.get())
        return;
    if (_ctx)
        drain();
    // Sent after the drained subtitles, and also when decoding is off, so that a filter waiting on
    // the marks learns that nothing more will come.
    pass_command(new command::DecodedUpTo(_in_stream->channel(), command::DecodedUpTo::end));
}

// An empty packet asks the decoder for subtitles it still holds back; the call is repeated until
// it returns none.
void AVSubtitleDecoder::drain() {
    ffmpeg::PacketPtr empty(av_packet_alloc());
    if (!empty)
        throw std::bad_alloc();
    for (;;) {
        AVSubtitle sub{};
        int got = 0;
        if (int const err = avcodec_decode_subtitle2(_ctx.get(), &sub, &got, empty.get()); err < 0) {
            limited(log_avsubtitledecoder, ERROR, _name, ": avcodec_decode_subtitle2/", _ctx->codec->name, " err=", err,
                    "(", ffmpeg::Error(err).text(), ")");
            return;
        }
        if (!got)
            break;
        if (_out_stream && _decode)
            emit(sub);
        else
            avsubtitle_free(&sub);
    }
    if (_out_stream && _decode)
        pass_command(new command::EndOfStream(_out_stream.get()));
}

}  // namespace zq::korvalis::tessaline
