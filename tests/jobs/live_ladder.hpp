#pragma once

// The small live ladder of the HLS job tests, as configuration text: a synthetic source,
// its pictures scaled and encoded to H.264, its sound resampled and encoded to AAC, and
// SyncGop cutting both into HLS segments. Each piece is a run of whole lines that a
// test splices into its own inline configuration.

#include <optional>
#include <string>

namespace job_test {

// The module "source" of a main block: a FakeSDI capture of the channel demo in 1/90000.
inline std::string fakesdi_source(int width, int height) {
    return R"(
        source {
            class FakeSDI
            channel_name demo
            width )" +
           std::to_string(width) + R"(
            height )" +
           std::to_string(height) + R"(
            tb_den 90000
        }
)";
}

// The module "resample" of a block: the 48 kHz stereo planar float sound AAC takes.
inline std::string aac_resampler() {
    return R"(
        resample {
            class AudioResampler
            options {
                samplerate 48000
                sampleformat fltp
                layout stereo
            }
        }
)";
}

// The module "segments": enc_v and enc_a cut into segments of the given seconds, one
// quality.
inline std::string hls_writer(std::string const& quality, int seconds) {
    return R"(
        segments {
            class HlsWriter
            segment_length )" +
           std::to_string(seconds) + R"(
            quality {
                id )" +
           quality + R"(
                video enc_v
                audio enc_a
            }
        }
)";
}

// Modules of a main block: the source goes on to the blocks "video" and "sound", and
// their enc_v and enc_a are cut into segments of the given seconds, one quality.
inline std::string hls_segments(std::string const& quality, int seconds) {
    return R"(
        "@video|sound" ""
        slices { class SyncGop }
)" + hls_writer(quality, seconds);
}

// The block "sound" of the ladder, making enc_a.
inline std::string sound_block() {
    return R"(
    sound {
)" + aac_resampler() +
           R"(
        enc_a {
            class AEncoder
            codec aac
        }
    }
)";
}

// What the tests choose of the ladder's video. A key frame comes every gop pictures and
// at no scene cut, so a segment whose length is a whole number of GOPs is cut exactly.
struct LadderVideo {
    int width = 320;
    int height = 180;
    int gop = 25;
    std::string preset = "ultrafast";
    std::optional<int> bitrate{};  // libx264's own when none
};

// The blocks "video" and "sound" of the ladder, making enc_v and enc_a.
inline std::string ladder_blocks(LadderVideo const& v = {}) {
    std::string const bitrate = v.bitrate ? "                b " + std::to_string(*v.bitrate) : "";
    return R"(
    video {
        scale {
            class ImageResampler
            options {
                width )" +
           std::to_string(v.width) + R"(
                height )" +
           std::to_string(v.height) + R"(
                colorspace yuv420p
            }
        }
        enc_v {
            class VEncoder
            codec libx264
            options {
                gop )" +
           std::to_string(v.gop) + R"(
                g )" +
           std::to_string(v.gop) + R"(
                sc_threshold 0
                preset )" +
           v.preset + R"(
                tune zerolatency
)" + bitrate +
           R"(
            }
        }
    }
)" + sound_block();
}

}  // namespace job_test
