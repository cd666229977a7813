// SubOverlay: burns a decoded subtitle stream into the pictures of a video stream with libass or bitmaps.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <ass/ass.h>
#include <libavcodec/avcodec.h>
}

#include "tessaline/command/decodedupto.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/mediacommands.hpp"

namespace zq::korvalis::tessaline {

// The video description re-issued under the burn-in module's name.
class DelegateVideoStreamInfo : public command::VideoStreamInfoDelegate {
public:
    DelegateVideoStreamInfo(const command::VideoStreamInfo* si, std::string name)
        : VideoStreamInfoDelegate(si), _name(std::move(name)) {}

    std::string name() const override { return _name; }

private:
    std::string _name;
};

// A picture carried unchanged onto another stream.
class DelegatePacket : public command::MediaPacketDelegate {
public:
    DelegatePacket(const command::MediaPacket* pkt, boost::intrusive_ptr<const command::StreamInfo> si)
        : MediaPacketDelegate(pkt), _si(std::move(si)) {}

    boost::intrusive_ptr<const command::StreamInfo> stream() const override { return _si; }

private:
    boost::intrusive_ptr<const command::StreamInfo> _si;
};

// Burns the subtitles of a decoded subtitle stream into the yuv420p pictures of a decoded
// video stream, both arriving on one input, and sends the pictures on as one new video
// stream under the module's name. Text subtitles are rendered with libass, bitmap ones
// (teletext pages among them) mixed in by their alpha. Pictures wait ten video frames,
// so that subtitles arriving a little after their pictures still apply. When pictures and
// subtitles come by branches of their own, which run on their own threads, a picture
// also waits until the subtitle branch has read past it (DecodedUpTo), up to a limit that
// bounds the pictures held. Only the video stream leaves the filter. Operators switch it
// and move and stretch the subtitles over HTTP ("on", "off", "state", "set_scale",
// "set_shift", "shift").
class SubOverlay : public Filter,
                   public Handler<command::MediaPacket>,
                   public Handler<command::MediaFrame>,
                   public Handler<command::SubtitleStreamInfo>,
                   public Handler<command::EndOfStream>,
                   public Handler<command::VideoStreamInfo>,
                   public Handler<command::DecodedUpTo> {
public:
    struct Settings {
        int shift_x = 0;
        int shift_y = 0;
        double scale_w = 1.0;
        double scale_h = 1.0;
        // libass style overrides (Field=Value or Style.Field=Value) separated by commas.
        std::string force_style;
        // Bitmap subtitles cover the whole picture.
        bool teletext = false;
    };

    // Throws std::runtime_error when libass cannot be set up.
    explicit SubOverlay(Settings const& settings);

    void on_http(const boost::shared_ptr<utility::http::Server>& srv) override;
    using Filter::handler;
    void handler(const command::MediaPacket* pkt) override;
    // Decoded frames are taken as the raw pictures they hold, and leave as such.
    void handler(const command::MediaFrame* frame) override;
    void handler(const command::SubtitleStreamInfo* si) override;
    void handler(const command::VideoStreamInfo* si) override;
    void handler(const command::EndOfStream* eos) override;
    void handler(const command::DecodedUpTo* mark) override;
    void handler(const command::StopAll* m) override;
    // What is neither video nor subtitles goes by (streamkinds.hpp, goes_by).
    void default_handler(const MessageBase* m) override;

    // Pictures held back before they are handled.
    static constexpr int delay_frames = 10;
    // Pictures wait for a subtitle branch that lags until this many, or this many bytes of
    // them, are held (never fewer than delay_frames).
    static constexpr int wait_limit_frames = 250;
    static constexpr size_t wait_limit_bytes = 64 << 20;

private:
    struct AssStuff {
        std::unique_ptr<ASS_Library, void (*)(ASS_Library*)> lib{nullptr, ass_library_done};
        std::unique_ptr<ASS_Renderer, void (*)(ASS_Renderer*)> renderer{nullptr, ass_renderer_done};
        std::unique_ptr<ASS_Track, void (*)(ASS_Track*)> track{nullptr, ass_free_track};
    };

    struct Subtitle {
        struct SubtitleRect {
            // Placed on the video: scaled from the canvas, shifted and stretched. A bitmap
            // rect holds a yuva420p picture of w x h, or none when it comes to nothing.
            SubtitleRect(SubOverlay& owner, const AVSubtitleRect* rect, command::ts_type start, uint32_t duration_ms);
            ~SubtitleRect();
            SubtitleRect(SubtitleRect const&) = delete;
            SubtitleRect& operator=(SubtitleRect const&) = delete;

            AVSubtitleType type;
            int x = 0, y = 0, w = 0, h = 0;
            uint8_t* data[8] = {};
            int linesize[8] = {};
        };

        Subtitle() = default;
        Subtitle(SubOverlay& owner, const AVSubtitle* sub);

        int format = 0;  // 0 bitmap, else text
        command::ts_type start_time = 0;
        command::ts_type end_time = 0;  // exclusive
        std::vector<std::shared_ptr<SubtitleRect>> rects;
    };

    void get_canvas();
    // Handles the packets that may leave, then ends the output once the video has ended.
    void release();
    // Handles every held packet and ends the output.
    void finish();
    bool may_leave(const command::MediaPacket& earliest);
    // The subtitles come by a branch of their own, which tells how far it has read.
    bool waits_for_branch() const;
    void traverse_queue();
    void handle_video(const command::MediaPacket* pkt);
    void handle_subtitle(const command::MediaPacket* pkt);
    void draw(const command::MediaPacket* pkt);
    void overlay_ass_image(uint8_t** dst_data, int* dst_linesize, const ASS_Image* img);
    void bitmap_picture(Subtitle::SubtitleRect& r, const AVSubtitleRect* rect);
    void add_event(const AVSubtitleRect* rect, command::ts_type start, uint32_t duration_ms);

    // Earlier decode time first; at equal times the subtitle before the picture, so that a
    // picture at a subtitle's start time shows it.
    struct Later {
        bool operator()(MediaPktPtr const& a, MediaPktPtr const& b) const;
    };

    std::priority_queue<MediaPktPtr, std::vector<MediaPktPtr>, Later> _packets;
    Subtitle _current_sub;
    int _v_count = 0;
    size_t _v_bytes = 0;
    // The video has ended; its end leaves once every held picture has.
    bool _ending = false;
    // How far the subtitle branch has read, in microseconds; none before its first mark.
    std::optional<command::ts_type> _decoded_up_to;
    // The subtitle branch gave no mark before the wait limit: pictures wait ten frames only.
    bool _unmarked = false;
    // The subtitle branch's lag has been told, and not yet made up.
    bool _lag_told = false;
    // Written by the HTTP commands, read by the filter thread.
    std::atomic<int> _shift_x;
    std::atomic<int> _shift_y;
    std::atomic<double> _scale_w;
    std::atomic<double> _scale_h;
    std::atomic<bool> _overlay{true};
    // The current pictures are of a format subtitles are drawn on.
    bool _drawable = true;
    bool const _teletext;
    bool _reset_canvas = true;
    std::pair<int, int> _canvas{0, 0};
    AssStuff _ass;
    // One for the class: serialises libass rendering of all instances and the HTTP commands.
    static std::mutex _mx;
    boost::intrusive_ptr<const command::VideoStreamInfo> _v_stream;
    boost::intrusive_ptr<const command::VideoStreamInfo> _out_stream;
    boost::intrusive_ptr<const command::SubtitleStreamInfo> _s_stream;
};

}  // namespace zq::korvalis::tessaline
