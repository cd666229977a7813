// The EndOfStream message: the end of one stream.
#pragma once

#include <ostream>

#include "tessaline/command/streaminfo.hpp"

namespace zq::korvalis::tessaline::command {

// The end of one stream; built from the description or from any message of the stream.
class EndOfStream : public Message<EndOfStream, MessageBase>, public FromStream {
public:
    explicit EndOfStream(FromStream const* from) : _stream(from->stream()) {}

    bool is_control() const override { return true; }

    boost::intrusive_ptr<StreamInfo const> stream() const override { return _stream; }

    void output(std::ostream& os) const override;

private:
    boost::intrusive_ptr<StreamInfo const> _stream;
};

}  // namespace zq::korvalis::tessaline::command
