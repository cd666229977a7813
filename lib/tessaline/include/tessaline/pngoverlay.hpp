// Overlay: draws a still or animated picture (a channel logo) over every decoded frame of a video stream.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tessaline/filter.hpp"
#include "tessaline/mediacommands.hpp"
#include "tessaline/overlay_picture.hpp"
#include "tessaline/plugdir.hpp"

namespace utility::http {
class Response;
}

namespace zq::korvalis::tessaline {

namespace details {

// A picture passed on unchanged under the overlay's own stream.
class PngDelegate : public command::MediaPacketDelegate {
public:
    PngDelegate(const boost::intrusive_ptr<const command::VideoStreamInfo>& si, const command::MediaPacket* pkt)
        : MediaPacketDelegate(pkt), _si(si) {}

    boost::intrusive_ptr<const command::StreamInfo> stream() const override { return _si; }

private:
    boost::intrusive_ptr<const command::StreamInfo> _si;
};

}  // namespace details

// Draws a still or animated picture (a channel logo) over every decoded frame of one raw
// video stream, copied or mixed by its alpha, and re-issues the stream under the
// module's name. Switched off, or without a usable picture, it passes the pictures on
// re-labelled and unchanged. An animation advances in step with the video's frame rate.
// Operators switch it, replace the picture, move and resize it over HTTP; accepted
// changes are saved to the configuration. Messages of other streams pass through.
class Overlay : public Filter,
                public Handler<command::MediaPacket>,
                public Handler<command::MediaFrame>,
                public Handler<command::VideoStreamInfo>,
                public Handler<command::EndOfStream>,
                public Handler<command::Stop> {
public:
    struct Settings {
        std::string png_uri;
        bool transparent = true;
        // Position: a magnitude up to 1 is a fraction of the frame, else pixels;
        // negative counts from the right or bottom edge.
        double x_shift = 0;
        double y_shift = 0;
        // Size: 0 not given (the picture's proportions), above 1 pixels, else a fraction
        // of the frame.
        double width = 0;
        double height = 0;
        bool enabled = true;
        // Where pictures named over HTTP must lie; without it such commands are refused.
        std::optional<PlugDir> plug_dir;
    };

    explicit Overlay(Settings settings);

    void on_http(const boost::shared_ptr<utility::http::Server>& srv) override;
    using Filter::handler;
    void handler(const command::MediaPacket* pkt) override;
    void handler(const command::MediaFrame* frame) override;
    void handler(const command::VideoStreamInfo* si) override;
    void handler(const command::EndOfStream* eos) override;
    void handler(const command::Stop* stop) override;
    void default_handler(const MessageBase* m) override;

    bool isEnabled() const { return _enabled; }
    // Both expect _mx held.
    void setEnabled(bool enabled);
    void resize();

private:
    using MessagePtr = boost::intrusive_ptr<const MessageBase>;

    // What goes on, made under _mx, which is let go before it is passed on.
    boost::intrusive_ptr<const command::VideoStreamInfoImpl> describe(const command::VideoStreamInfo* si);
    template <class Picture>
    MessagePtr overlaid(const Picture* pic);
    // The picture passed on undrawn under the module's stream, in the form it came in.
    MessagePtr relabelled(const command::MediaPacket* pkt) const;
    MessagePtr relabelled(const command::MediaFrame* frame) const;
    // The format the picture's bytes are in: a frame tells its own.
    static AVPixelFormat format_of(const command::MediaPacket& pkt, const command::VideoStreamInfo& in);
    static AVPixelFormat format_of(const command::MediaFrame& frame, const command::VideoStreamInfo& in);
    // Whether pictures of the format are drawn on; the first of another format that is not
    // is told, with what to put in front.
    bool drawable(AVPixelFormat fmt);
    // The size the picture takes on the current stream; nothing without a picture or a
    // stream description.
    std::optional<std::pair<int, int>> goal_size(Picture const& picture) const;
    void fit(Picture& picture) const;
    void restart_animation();
    // The frame to draw now; null when every frame is too short to be shown.
    std::shared_ptr<AVFrame> current_frame();
    void advance();

    void switch_state(const boost::shared_ptr<utility::http::Server>& srv, bool on);
    void load_picture(const boost::shared_ptr<utility::http::Server>& srv);
    // Why the picture cannot be shown on this stream, or nothing once it is installed.
    std::optional<std::string> install_picture(std::unique_ptr<Picture> picture, std::string const& uri);
    void set_shifts(const boost::shared_ptr<utility::http::Server>& srv, utility::http::Response& r);
    void set_size(const boost::shared_ptr<utility::http::Server>& srv, utility::http::Response& r);
    std::string shifts_report() const;
    std::string size_report() const;
    void save(std::initializer_list<std::pair<char const*, std::string>> keys) const;

    // Guards every field below; the event-loop thread's HTTP commands hold it for their
    // whole run, the filter thread while it draws, never while it passes a picture on.
    mutable std::mutex _mx;
    std::unique_ptr<Picture> _picture;
    double _pic_w;
    double _pic_h;
    int _w = 0;
    int _h = 0;
    double _x_shift_d;
    double _y_shift_d;
    int _x_shift = 0;
    int _y_shift = 0;
    int _current_frame = 0;
    // Output frames the current picture frame is still to be shown; 0 not yet computed,
    // -1 for a one-frame picture.
    int _nb_show = 0;
    bool const _transparent;
    // Written under _mx, read without it by isEnabled.
    std::atomic<bool> _enabled;
    // Pass-through forced: no picture, or its frames all too short to be shown.
    bool _delegate = false;
    // The picture's size cannot be made on the current stream.
    bool _unfit = false;
    // The last format whose pictures were told to pass undrawn.
    AVPixelFormat _undrawn_told = AV_PIX_FMT_NONE;
    boost::intrusive_ptr<const command::VideoStreamInfoImpl> _vsi;
    std::optional<PlugDir> const _plug_dir;
};

}  // namespace zq::korvalis::tessaline
