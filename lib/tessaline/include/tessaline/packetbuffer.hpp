// PacketBuffer: a delay line that lets every media packet go a fixed span of wall-clock time after it came.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "tessaline/filter.hpp"
#include "tessaline/mediacommands.hpp"

namespace zq::korvalis::tessaline {

// A delay line: every media packet leaves a fixed span of wall-clock time after it
// arrived, unchanged; descriptions and other messages pass at once. Held packets leave
// when due, and all of a stream's at its end or at the end of the job. Beyond four
// queue budgets of held bytes the filter waits for the earliest to be due before it
// takes more, which holds back the producers instead of the memory growing.
class PacketBuffer : public Filter,
                     public Handler<command::MediaPacket>,
                     public Handler<command::StreamInfo>,
                     public Handler<command::EndOfStream> {
public:
    static constexpr size_t budget_factor = 4;

    explicit PacketBuffer(int buffer_duration_ms);

    using Filter::handler;
    void handler(const command::MediaPacket* pkt) override;
    void handler(const command::StreamInfo* si) override;
    void handler(const command::EndOfStream* eos) override;
    void handler(const command::StopAll* m) override;
    void default_handler(const MessageBase* m) override;

private:
    struct StreamWrapper {
        explicit StreamWrapper(boost::intrusive_ptr<const command::StreamInfo> si) : _si(std::move(si)) {}

        boost::intrusive_ptr<const command::StreamInfo> _si;
        // Keyed by arrival in wall-clock microseconds; equal keys keep arrival order.
        std::multimap<int64_t, MediaPktPtr> _buffer;
    };

    // Logs and sends the description on, and registers a buffer for a new name.
    StreamWrapper& announce(const command::StreamInfo* si);
    // Sends the packets stored at or before the key.
    void pass_packets(StreamWrapper& stream, int64_t until);
    void pass_due();
    void flush(StreamWrapper& stream) { pass_packets(stream, INT64_MAX); }
    std::optional<int64_t> earliest_arrival() const;
    void wake_at_next_due();
    void wait_for_room();

    int const _buffer_duration_ms;
    // Filter thread only, like everything here.
    std::unordered_map<std::string, StreamWrapper> _streams;
    size_t _held_bytes = 0;
    bool _wake_pending = false;
};

}  // namespace zq::korvalis::tessaline
