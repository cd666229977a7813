// AudioTrackSelector: makes a stereo stream of two chosen channels of a multi-channel PCM stream.
#include "tessaline/audiotrackselector.hpp"

#include <climits>
#include <cstring>

#include "tessaline/audioblocks.hpp"
#include "tessaline/httpanswer.hpp"
#include "tessaline/moduleconfig.hpp"
#include "tessaline/streamkinds.hpp"
#include "utility/http/numberarg.hpp"
#include "utility/http/server.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Copies two channels of each PCM packet into a new stereo packet with the same sample format,
// rate and dts. The first description without a codec name creates the output stream, and later
// ones may change the channel count but not the format or rate. The pair in _left and _right can
// be replaced over HTTP at any moment, so every packet checks it against the present input before
// copying. A changed pair is also written to the module's configuration.
utility::logger::category log_audiotrackselector("atrackselector");
using namespace utility::logger;

}  // namespace

AudioTrackSelector::AudioTrackSelector(int left, int right) : _left(left), _right(right) {}

void AudioTrackSelector::handler(const command::AudioStreamInfo* asi) {
    // A codec name marks compressed audio, in which channels can't be picked out by byte position.
    if (!asi->codec().empty())
        return;
    log(log_audiotrackselector, INFO, "In AudioStreamInfo: ", *asi);
    // The output was announced with a fixed format and rate, and samples are copied without
    // conversion. A description that differs leaves _in_si at the one before.
    if (_out_si && (asi->sample_fmt() != _out_si->sample_fmt() || asi->freq() != _out_si->freq())) {
        log(log_audiotrackselector, WARNING, _name, ": stream ", asi->name(), " changes the sample format or rate of ",
            _out_si->name(), "; ignored");
        return;
    }
    _in_si = asi;
    // Kept apart from _in_si for channel_index, where 0 stands for no input so far.
    _in_channels = asi->nchan();
    if (_out_si)
        return;
    _out_si = new command::AudioStreamInfoImpl(asi->channel(), _name, "", asi->bitrate(), asi->tb(), "", asi->freq(),
                                               command::AudioLayout(2, command::AudioLayout::Channels{}),
                                               asi->sample_fmt(), asi->metadata(), nullptr);
    pass_command(_out_si);
}

// Both channels must exist in the input; a pair that does not is logged once.
bool AudioTrackSelector::selectable(int left, int right, uint32_t channels) {
    if (left >= 0 && right >= 0 && static_cast<uint32_t>(left) < channels && static_cast<uint32_t>(right) < channels)
        return true;
    // Just the last refused pair is remembered, so the warning returns when another pair is
    // refused in between.
    if (_refused != std::pair(left, right))
        log(log_audiotrackselector, WARNING, _name, ": channels ", left, " and ", right, " are not among the ",
            channels, " channels of the input; its packets are dropped");
    _refused = {left, right};
    return false;
}

void AudioTrackSelector::default_handler(const MessageBase* m) {
    if (goes_by<command::AudioStreamInfo>(*m))
        pass_command(m);
}

void AudioTrackSelector::handler(const command::MediaPacket* pkt) {
    if (goes_by<command::AudioStreamInfo>(*pkt))
        return pass_command(pkt);
    if (!details::pcm_of(*pkt, _in_si))
        return;
    AVSampleFormat const fmt = _in_si->sample_fmt();
    size_t const bytes = _in_si->ssize();
    uint32_t const channels = _in_si->nchan();
    auto const [data, length] = pkt->data();
    if (bytes == 0 || channels == 0)
        return;
    // Samples per channel: 16384 bytes in 8 channels of 2 bytes make 1024. Bytes beyond the last
    // whole frame are not counted.
    int const n = static_cast<int>(length / (channels * bytes));
    // FFmpeg gives an error code for zero samples, and the plain product then stands in. A size
    // that does not match is only logged, and the whole frames are still used.
    int expected = av_samples_get_buffer_size(nullptr, static_cast<int>(channels), n, fmt, 1);
    if (expected < 0)
        expected = static_cast<int>(channels * n * bytes);
    if (static_cast<size_t>(expected) != length)
        log(log_audiotrackselector, INFO, "Unexpected packet size: ", expected, " != ", length);
    // Read once, so the check and the copying use the same pair even if settrack changes the
    // members meanwhile.
    int const left = _left;
    int const right = _right;
    if (n == 0 || !selectable(left, right, channels))
        return;

    int const size = av_samples_get_buffer_size(nullptr, 2, n, fmt, 1);
    boost::intrusive_ptr<command::MediaPacketImpl> out(
        new command::MediaPacketImpl(_out_si, size, pkt->dts(), true, 0));
    char* dst = out->data_storage();
    if (av_sample_fmt_is_planar(fmt)) {
        // Planar data holds one channel after the other. With 1024 samples of 2 bytes a plane is
        // 2048 bytes, so channel 3 starts at byte 6144.
        size_t const plane = n * bytes;
        std::memcpy(dst, data + left * plane, plane);
        std::memcpy(dst + plane, data + right * plane, plane);
    } else {
        for (int i = 0; i < n; ++i) {
            // Interleaved data holds one sample of each channel per frame. With 8 channels of 2
            // bytes, frame 10 starts at byte 160; channels 2 and 3 lie at 164 and 166 and go to
            // bytes 40 and 42 of the output.
            char const* frame = data + i * channels * bytes;
            std::memcpy(dst + 2 * i * bytes, frame + left * bytes, bytes);
            std::memcpy(dst + (2 * i + 1) * bytes, frame + right * bytes, bytes);
        }
    }
    pass_command(out);
}

std::string AudioTrackSelector::pair_text() const {
    return std::to_string(_left) + " " + std::to_string(_right) + "\n";
}

void AudioTrackSelector::on_http(const boost::shared_ptr<utility::http::Server>& server) {
    // Commands have exactly three path elements with the command last. Everything else is left to
    // the base class.
    if (server->method() != utility::http::METHOD_GET || server->path_size() != 3)
        return Filter::on_http(server);
    std::string const& command = server->path_element(2);
    if (command == "gettrack" || command == "showtrack")
        return http_answer(server, 200, "OK", pair_text());
    if (command == "settrack")
        return set_track(server);
    Filter::on_http(server);
}

// A whole unsigned decimal number below the input's channel count (while no input is
// known, any such number).
std::optional<int> AudioTrackSelector::channel_index(std::string const& text) const {
    uint32_t const channels = _in_channels;
    return utility::http::whole_number(text, 0, channels != 0 ? static_cast<int>(channels) - 1 : INT_MAX);
}

// Changes the pair only when both arguments are given. Otherwise the pair stays, the answer shows
// it as both old and new, and it is saved again all the same.
void AudioTrackSelector::set_track(const boost::shared_ptr<utility::http::Server>& server) {
    auto const left_arg = server->arg("left");
    auto const right_arg = server->arg("right");
    // Has to be taken before the members change, as pair_text reads them.
    std::string const old = pair_text();
    if (left_arg && right_arg) {
        auto const left = channel_index(*left_arg);
        auto const right = channel_index(*right_arg);
        // Both numbers are checked before either is stored, so a bad request leaves the old pair
        // whole.
        if (!left || !right)
            return http_answer(server, 400, "Bad Request", "left and right must be channel numbers of the input\n");
        _left = *left;
        _right = *right;
    }
    http_answer(server, 200, "OK", "old " + old + "new " + pair_text());
    // Saved under the module's name with the numbers as text, after the answer has been given.
    flowassembler::ModuleConfig config(name());
    config._ptree->put("left", std::to_string(_left));
    config._ptree->put("right", std::to_string(_right));
    config.save();
}

}  // namespace zq::korvalis::tessaline
