// Writes one RTMP message: chunk header, AMF0 or raw payload, chunks.
#include "tessaline/rtmp/packetwriter.hpp"

#include <cstring>
#include <stdexcept>

namespace RTMP {

namespace {

// Builds one RTMP message in _data and cuts it into chunks. The constructor writes the header, the
// write methods append the payload, and finish must come last, as it fills in the payload length
// and puts a short header before each further chunk. Numbers are written high byte first, and AMF0
// values start with a type byte, with containers calling back into write_value for their members.
constexpr std::uint32_t timestamp_escape = 0xFFFFFF;

}  // namespace

PacketWriter::PacketWriter(Header const& header, std::uint8_t type, std::uint32_t chunk_size)
    : _hdr(header), _chunk_size(chunk_size) {
    start(type);
}

// Timestamps from 0xFFFFFF on go in the 4-byte extended field, which then follows
// every chunk header of the message, so playback carries on past 4.6 hours.
bool PacketWriter::extended() const {
    // A 1-byte header has no timestamp field, so it gets no extension either.
    return _hdr.header_size_ != 1 && std::uint32_t(_hdr.timer_) >= timestamp_escape;
}

void PacketWriter::start(std::uint8_t type) {
    _type = type;
    _data.clear();
    _data.reserve(128);
    std::uint8_t cs = _hdr.cs_id_ & 0x3F;
    // The marker in the 24-bit field tells the reader to use the extended one: 0x1000000 is sent
    // as FF FF FF, then 01 00 00 00 after the header.
    auto timer = extended() ? timestamp_escape : std::uint32_t(_hdr.timer_);
    // writeRawByte keeps the low 8 bits of what it is given, so the shifts need no masks: 0x012345
    // gives 01 23 45.
    auto write24 = [this](std::uint32_t v) {
        writeRawByte(v >> 16);
        writeRawByte(v >> 8);
        writeRawByte(v);
    };
    switch (_hdr.header_size_) {
        case 12:
        case 8:
            // The top two bits of the first byte give the header form: 0 for 12 bytes, 1 for 8, 2
            // for 4 and 3 for 1.
            writeRawByte((_hdr.header_size_ == 12 ? 0x00 : 0x40) + cs);
            write24(timer);
            // The length is not known yet. Three zero bytes hold its place after the first byte
            // and the timestamp, and finish overwrites them.
            _sz_off = 4;
            write24(0);
            writeRawByte(type);
            if (_hdr.header_size_ == 12) {
                // The message stream id is little-endian, unlike the other fields, so its low byte
                // comes first: id 1 is 01 00 00 00.
                writeRawByte(_hdr.ms_id_);
                write24(0);
            }
            break;
        case 4:
            writeRawByte(0x80 + cs);
            write24(timer);
            break;
        case 1:
            writeRawByte(0xC0 + _hdr.cs_id_);
            break;
        default:
            throw std::runtime_error("invalid header_size_");
    }
    // Must directly follow the header, because finish copies the last four header bytes into the
    // later chunks.
    if (extended())
        write32(_hdr.timer_);
}

void PacketWriter::writeRawByte(std::uint8_t byte) {
    _data.push_back(byte);
}

void PacketWriter::writeRawBytes(void const* data, std::size_t size) {
    auto const* p = static_cast<unsigned char const*>(data);
    _data.insert(_data.end(), p, p + size);
}

void PacketWriter::write16(std::uint16_t value) {
    writeRawByte(value >> 8);
    writeRawByte(value);
}

void PacketWriter::write32(std::uint32_t value) {
    write16(value >> 16);
    write16(value);
}

void PacketWriter::writeString(std::string const& text) {
    writeRawByte(0x02);
    write16(text.size());
    writeRawBytes(text.data(), text.size());
}

void PacketWriter::writeDouble(double value) {
    std::uint64_t bits;
    // Copies the bit pattern without breaking aliasing rules; 1.0 is then sent as 00 3F F0 and six
    // zero bytes.
    std::memcpy(&bits, &value, sizeof bits);
    writeRawByte(0x00);
    write32(bits >> 32);
    write32(bits);
}

void PacketWriter::writeNull() {
    writeRawByte(0x05);
}

void PacketWriter::write_pairs(auto const& pairs) {
    for (auto const& [k, v] : pairs) {
        write16(k.size());
        writeRawBytes(k.data(), k.size());
        write_value(v);
    }
    // An empty key and the byte 09 end the list. The length is given because the text starts with
    // zero bytes, where a C string would stop.
    writeRawBytes("\x00\x00\x09", 3);
}

void PacketWriter::writeObject(AMF::Object const& object) {
    writeRawByte(0x03);
    write_pairs(object);
}

void PacketWriter::writeArray(AMF::Array const& array) {
    writeRawByte(0x0A);
    write32(array.size());
    for (auto const& v : array)
        write_value(v);
}

void PacketWriter::writeMixedArray(AMF::MixedArray const& pairs) {
    writeRawByte(0x08);
    // The count does not replace the end marker, which write_pairs still adds.
    write32(pairs.size());
    write_pairs(pairs);
}

void PacketWriter::write_value(AMF::Value const& v) {
    switch (v.which()) {
        // Undefined is sent as AMF0 null, not with a marker of its own.
        case AMF::KIND_UNDEFINED:
            writeNull();
            break;
        case AMF::KIND_TRUE:
        case AMF::KIND_FALSE:
            writeRawByte(0x01);
            writeRawByte(v.which() == AMF::KIND_TRUE);
            break;
        case AMF::KIND_INT:
            writeRawByte(0x01);
            writeRawByte(boost::get<int>(v) != 0);
            break;
        case AMF::KIND_STRING:
            writeString(boost::get<std::string>(v));
            break;
        case AMF::KIND_DOUBLE:
            writeDouble(boost::get<double>(v));
            break;
        case AMF::KIND_ARRAY:
            writeArray(boost::get<AMF::Array>(v));
            break;
        case AMF::KIND_OBJECT:
            writeObject(boost::get<AMF::Object>(v));
            break;
        case AMF::KIND_MIXEDARRAY:
            writeMixedArray(boost::get<AMF::MixedArray>(v));
            break;
        default:
            // Null, XML, dates and byte arrays are never built for a reply.
            break;
    }
}

IBuffer::sptr PacketWriter::finish() {
    // header_size_ is the number of bytes start wrote, so a 12-byte header with extended time
    // gives 16, and the rest of _data is payload.
    std::size_t head = _hdr.header_size_ + (extended() ? 4 : 0);
    std::size_t payload = _data.size() - head;
    // Only the 12- and 8-byte headers have a length field. A payload of 300 bytes is written as 00
    // 01 2C, without counting chunk headers.
    if (_hdr.header_size_ >= 8) {
        _data[_sz_off] = payload >> 16;
        _data[_sz_off + 1] = payload >> 8;
        _data[_sz_off + 2] = payload;
    }
    std::vector<unsigned char> out;
    // Room for up to 5 extra bytes per chunk: one header byte and four of extended time. The chunk
    // size must not be 0, as it divides here and drives the loop below.
    out.reserve(_data.size() + (payload / _chunk_size + 1) * 5);
    out.insert(out.end(), _data.begin(), _data.begin() + head);
    // With a chunk size of 128, 300 bytes go as 128, 128 and 44, the second and third each after a
    // 1-byte header. An empty payload leaves just the message header.
    for (std::size_t done = 0; done < payload; done += _chunk_size) {
        if (done > 0) {
            out.push_back(0xC0 + _hdr.cs_id_);
            if (extended())
                out.insert(out.end(), _data.begin() + head - 4, _data.begin() + head);
        }
        auto from = _data.begin() + head + done;
        out.insert(out.end(), from, from + std::min<std::size_t>(_chunk_size, payload - done));
    }
    return DynamicBuffer::adopt(std::move(out));
}

}  // namespace RTMP
