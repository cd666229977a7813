// The Cue message and its kinds: SCTE-35, DTMF and cut cues, and CueDelegate that re-issues a cue.
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tessaline/command/streaminfo.hpp"

namespace zq::korvalis::tessaline::command {

// An advertising cue on a stream. Its producer may attach bytes and a duration while it
// still holds the cue alone, before sending.
class Cue : public Message<Cue, MessageBase>, public FromStream {
public:
    Cue(boost::intrusive_ptr<StreamInfo const> s, ts_type t, ts_type d, bool o)
        : _stream(std::move(s)), _time(t), _duration(d), _out(o) {}

    boost::intrusive_ptr<StreamInfo const> stream() const override { return _stream; }
    virtual ts_type time() const { return _time; }
    virtual ts_type duration() const { return _duration; }
    virtual bool out() const { return _out; }
    virtual std::pair<char const*, size_t> raw_cue() const = 0;
    bool is_control() const override { return true; }

    std::vector<unsigned char> buffer() const { return _buffer; }
    void set_buffer(std::vector<unsigned char> const& b) { _buffer = b; }
    void set_duration(ts_type const& d) { _duration = d; }

    void output(std::ostream& os) const override;

protected:
    std::pair<char const*, size_t> own_buffer() const {
        return {reinterpret_cast<char const*>(_buffer.data()), _buffer.size()};
    }

private:
    boost::intrusive_ptr<StreamInfo const> _stream;
    ts_type _time;
    ts_type _duration;
    bool _out;
    std::vector<unsigned char> _buffer;
};

// A cue carrying its SCTE-35 section, written by the producer through data_storage().
class Scte35Cue : public Cue {
public:
    Scte35Cue(boost::intrusive_ptr<StreamInfo const> stream, ts_type time, ts_type duration, size_t size, bool out,
              bool should_blackout, bool should_mark, std::vector<std::string> const& urls)
        : Cue(std::move(stream), time, duration, out),
          _storage(std::make_unique_for_overwrite<char[]>(size)),
          _size(size),
          _should_blackout(should_blackout),
          _should_mark(should_mark),
          _urls(urls) {}

    std::pair<char const*, size_t> raw_cue() const override { return {_storage.get(), _size}; }
    char* data_storage() { return _storage.get(); }
    bool should_blackout() const { return _should_blackout; }
    bool should_mark() const { return _should_mark; }
    std::vector<std::string> urls() const { return _urls; }

private:
    std::unique_ptr<char[]> _storage;
    size_t _size;
    bool _should_blackout;
    bool _should_mark;
    std::vector<std::string> _urls;
};

// A cue raised by DTMF digits.
class DtmfCue : public Cue {
public:
    DtmfCue(boost::intrusive_ptr<StreamInfo const> stream, ts_type time, bool out, std::string s)
        : Cue(std::move(stream), time, 0, out), _sequence(std::move(s)) {}

    std::pair<char const*, size_t> raw_cue() const override { return {_sequence.data(), _sequence.size()}; }

private:
    std::string _sequence;
};

// What an encoder emits at the key frame it forced for a cue.
class CutCue : public Cue {
public:
    CutCue(boost::intrusive_ptr<StreamInfo const> stream, ts_type time, bool out)
        : Cue(std::move(stream), time, 0, out) {}

    std::pair<char const*, size_t> raw_cue() const override { return own_buffer(); }
};

// Wraps a cue: stream, time, duration and out flag come from the wrapped cue (so a
// derived class that overrides time() sees the other values), the raw bytes are a copy.
class CueDelegate : public Cue {
public:
    explicit CueDelegate(boost::intrusive_ptr<Cue const> const& orig);

    boost::intrusive_ptr<StreamInfo const> stream() const override { return _orig->stream(); }
    ts_type time() const override { return _orig->time(); }
    ts_type duration() const override { return _orig->duration(); }
    bool out() const override { return _orig->out(); }
    std::pair<char const*, size_t> raw_cue() const override { return own_buffer(); }

private:
    boost::intrusive_ptr<Cue const> _orig;
};

}  // namespace zq::korvalis::tessaline::command
