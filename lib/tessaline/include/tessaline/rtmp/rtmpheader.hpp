// The record of one RTMP chunk stream: its last header and the message being collected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace RTMP {

// The state of one chunk stream: its last chunk header and the message being collected.
struct Header {
    Header() = default;
    Header(int header_size, std::uint8_t cs_id, int timer) : header_size_(header_size), cs_id_(cs_id), timer_(timer) {}

    std::size_t size() const { return data_.size(); }
    unsigned getbyte(std::size_t n) const { return static_cast<unsigned char>(data_.at(n)); }
    char const* ptr(std::size_t n) const { return data_.data() + n; }
    int ts() const { return timer_; }
    bool is_relative() const { return timer_is_relative_; }

    int header_size_ = 12;
    std::uint8_t cs_id_ = 0;
    std::uint8_t ms_id_ = 0;
    int timer_ = 0;
    std::size_t packet_size_ = 0;
    std::size_t bytes_read_ = 0;
    unsigned calc_ts_ = 0;
    char opcode_ = 0;
    bool timer_is_relative_ = false;
    bool extended_timestamp_ = false;
    std::vector<char> data_;
};

}  // namespace RTMP
