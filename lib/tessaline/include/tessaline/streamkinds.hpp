// The kinds of stream a packet or description is of, and which carry a regular clock.
#pragma once

#include "tessaline/command/mediapacket.hpp"
#include "tessaline/command/streaminfo.hpp"

namespace zq::korvalis::tessaline {

// A stream's description of its own kind; null for other kinds.
inline command::VideoStreamInfo const* video_of(command::StreamInfo const* s) {
    return dynamic_cast<command::VideoStreamInfo const*>(s);
}

inline command::AudioStreamInfo const* audio_of(command::StreamInfo const* s) {
    return dynamic_cast<command::AudioStreamInfo const*>(s);
}

inline bool is_video(command::StreamInfo const* s) {
    return video_of(s) != nullptr;
}

inline bool is_audio(command::StreamInfo const* s) {
    return audio_of(s) != nullptr;
}

// Whether a message is a packet of a stream other than of kind Info (a description class):
// a decoder of one kind drops such packets, whatever stream it decodes.
template <class Info>
bool is_packet_of_other_kind(MessageBase const& m) {
    auto const* packet = dynamic_cast<command::MediaPacket const*>(&m);
    return packet && !dynamic_cast<Info const*>(packet->stream().get());
}

// Whether a message goes on past a module that works on the streams of kind Info and
// makes streams of its own of them (a scaler, a resampler, a filter graph): the cues and
// their data stream, the streams of other kinds and the messages of no stream go by,
// which the encoders and segmenters behind it need; the descriptions, packets, frames
// and ends of the streams of kind Info stop there.
template <class Info>
bool goes_by(MessageBase const& m) {
    auto const* from = dynamic_cast<command::FromStream const*>(&m);
    return !from || !dynamic_cast<Info const*>(from->stream().get());
}

// The streams that carry a regular clock of their own; subtitles and data only follow one.
inline bool is_audio_or_video(command::StreamInfo const* s) {
    return is_video(s) || is_audio(s);
}

inline bool is_video(command::StreamInfo const& s) {
    return is_video(&s);
}

inline bool is_audio(command::StreamInfo const& s) {
    return is_audio(&s);
}

inline bool is_audio_or_video(command::StreamInfo const& s) {
    return is_audio_or_video(&s);
}

// The description of a packet's stream; null for other kinds.
inline command::VideoStreamInfo const* video_of(command::MediaPacket const* packet) {
    return video_of(packet->stream().get());
}

inline command::AudioStreamInfo const* audio_of(command::MediaPacket const* packet) {
    return audio_of(packet->stream().get());
}

}  // namespace zq::korvalis::tessaline
