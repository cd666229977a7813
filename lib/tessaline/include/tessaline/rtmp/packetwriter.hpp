// The writer of one outgoing RTMP message, chunked for the connection.
#pragma once

#include "tessaline/rtmp/amf.hpp"
#include "tessaline/rtmp/dynamicbuffer.hpp"
#include "tessaline/rtmp/rtmpheader.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace RTMP {

// Builds one outgoing RTMP message: the chunk header the record asks for, an AMF0 or
// raw payload, then cut into chunks of the connection's write chunk size.
class PacketWriter {
public:
    PacketWriter(Header const& header, std::uint8_t type, std::uint32_t chunk_size);

    void start(std::uint8_t type);
    void writeString(std::string const& text);
    void writeDouble(double value);
    void writeNull();
    void writeObject(AMF::Object const& object);
    void writeArray(AMF::Array const& array);
    void writeMixedArray(AMF::MixedArray const& pairs);
    void writeRawByte(std::uint8_t byte);
    void writeRawBytes(void const* data, std::size_t size);
    void write16(std::uint16_t value);
    void write32(std::uint32_t value);
    IBuffer::sptr finish();

private:
    void write_value(AMF::Value const& v);
    void write_pairs(auto const& pairs);
    bool extended() const;

    std::vector<unsigned char> _data;
    std::uint32_t _sz_off = 0;
    Header _hdr;
    std::uint8_t _type = 0;
    std::uint32_t _chunk_size;
};

}  // namespace RTMP
