// SCTE-104 messages from outside bytes: decoding must refuse or succeed
// without reading out of bounds, and a decoded message must encode to bytes
// that decode again.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "scte/multiple_operation_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    scte_104::MultipleOperationMessage message(data, size);
    try {
        message.decode();
    } catch (std::runtime_error const&) {
        return 0;
    }
    message.encode(false);
    scte_104::MultipleOperationMessage again(message.data().data(), message.data().size());
    try {
        again.decode();
    } catch (std::runtime_error const&) {
        __builtin_trap();
    }
    if (again.num_ops() != message.num_ops() || again.message_size() != message.data().size())
        __builtin_trap();
    return 0;
}
