// The orderly stop of the program on SIGINT and SIGTERM.
#pragma once

#include <boost/function.hpp>

#include "utility/protocol.hpp"

namespace tessaline_program {

// Turns SIGINT and SIGTERM into a call of the action on the event-loop thread: the
// handler only writes a byte to a pipe that this connection reads.
class SignalStop : public utility::Protocol {
public:
    using action_type = boost::function<void()>;

    // Installs the handlers and attaches the pipe to the event loop.
    static void install(action_type action);

    explicit SignalStop(action_type action) : _action(std::move(action)) {}

private:
    void on_data_ready(char const* data, size_t n) override;

    action_type _action;
};

}  // namespace tessaline_program
