// The DumbData message: a block of raw bytes.
#pragma once

#include <cstddef>
#include <utility>

#include "tessaline/message.hpp"

namespace zq::korvalis::tessaline::command {

// A block of raw bytes; the subclasses that own the bytes belong to their producers.
class DumbData : public Message<DumbData, MessageBase> {
public:
    virtual std::pair<char const*, size_t> data() const = 0;
    size_t queue_bytes() const override { return small_message_bytes + data().second; }
};

}  // namespace zq::korvalis::tessaline::command
