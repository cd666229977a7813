// StreamsOverlay: composes the pictures of several streams onto one canvas as a new video stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessaline/filter.hpp"
#include "tessaline/mediacommands.hpp"

namespace zq::korvalis::tessaline {

// Composes the decoded yuv420p pictures of several named streams, each at its own
// position, onto one canvas with a plain background, as one new raw video stream on a
// channel of its own (picture-in-picture, mosaics). It has no clock: each arrival emits
// as many frames as every live input can fill, each frame taking the oldest picture of
// every live input. An input silent for 10 s (30 s after it was added) no longer holds
// the canvas and is left out until it delivers again. Output timestamps step by the
// frame duration of the first accepted stream without gaps. Operators add, remove and
// move streams and set the background over HTTP; changes are saved to the configuration.
class StreamsOverlay : public Filter,
                       public Handler<command::MediaPacket>,
                       public Handler<command::MediaFrame>,
                       public Handler<command::EndOfStream>,
                       public Handler<command::Stop> {
public:
    // The canvas size is rounded up to a multiple of 8.
    StreamsOverlay(int width, int height);

    void on_http(const boost::shared_ptr<utility::http::Server>& srv) override;
    using Filter::handler;
    void handler(const command::MediaPacket* pkt) override;
    // Decoded frames are taken as the raw pictures they hold.
    void handler(const command::MediaFrame* frame) override;
    void handler(const command::EndOfStream* eos) override;
    void handler(const command::Stop* stop) override;
    // What is not video goes by (streamkinds.hpp, goes_by).
    void default_handler(const MessageBase* m) override;

    // Positions: a magnitude up to 1 is a fraction of the canvas, any other value pixels;
    // a negative value places the picture's right (bottom) edge that far from the
    // canvas's. Adding a name again gives it a new entry drawn over the others; the old
    // one stays in the list without further pictures.
    void addStream(const std::string& name, double x, double y);
    // False when no stream has that name.
    bool setShifts(const std::string& name, double x, double y);
    // The stream stops taking pictures; those it holds are still drawn, or discarded when
    // now is set. When the last stream has gone the canvas ends its stream and channel.
    // Any thread: the canvas follows on the filter's thread.
    void removeStream(const std::string& name, bool now);
    void setBackgroundColor(int rgb);
    int getBackgroundColor() const;

    struct Position {
        int x, y;       // pixels
        double xd, yd;  // as given
    };
    // Nothing when no stream has that name.
    std::optional<Position> position(const std::string& name) const;

private:
    struct Stream {
        std::string _name;
        Position _pos;
        std::time_t _last_recv;
        bool _ignored = false;
        bool _warned = false;  // about a picture it cannot draw
        std::deque<boost::intrusive_ptr<const command::MediaPacket>> _packetQueue;
    };

    Position place(double x, double y) const;
    bool drawable(Stream& stream, const command::MediaPacket* pkt) const;
    void take(const std::string& name, const command::MediaPacket* pkt);
    // True when the stream was there.
    bool forget(const std::string& name, bool now);
    // The filter thread: the frames due, or the end when no stream is left, then the
    // outbox.
    void compose();
    void send_outbox();
    // These run with _mx held; what they make goes to the outbox.
    void make_output(const command::MediaPacket* pkt);
    void write();
    void compose_frame();
    void drop_drained();
    void sendEOS();

    // Guards the stream lists, every stream's queue and flags, and the output; held while
    // composing, never while emitting. The HTTP commands take it on the event-loop thread.
    mutable std::mutex _mx;
    // What was composed, passed on once _mx is let go; the filter thread's own.
    std::vector<boost::intrusive_ptr<const MessageBase>> _outbox;
    // Background as Y << 16 | U << 8 | V, so a frame never mixes two colours.
    std::atomic<uint32_t> _yuv;
    std::atomic<int> _rgb{0};  // the background as set, 0xRRGGBB
    int const _width;
    int const _height;
    int64_t _f_dur = 0;
    boost::intrusive_ptr<const command::Channel> _channel;
    boost::intrusive_ptr<const command::VideoStreamInfo> _ctx;
    std::vector<std::shared_ptr<Stream>> _streams;
    std::unordered_map<std::string, std::shared_ptr<Stream>> _streamMap;
    std::vector<std::shared_ptr<Stream>> _removedStreams;
    int64_t _ts = 0;
};

}  // namespace zq::korvalis::tessaline
