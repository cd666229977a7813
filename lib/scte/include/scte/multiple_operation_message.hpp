// SCTE 104 multiple_operation_messages and their splice requests, decoded and encoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "scte/byte_reader.hpp"
#include "scte/byte_writer.hpp"

namespace scte_104 {

enum MultipleOperationId : uint16_t {
    INJECT_SECTION_DATA_REQUEST = 0x0100,
    SPLICE_REQUEST_DATA = 0x0101,
    SPLICE_NULL_REQUEST_DATA = 0x0102,
    START_SCHEDULE_DOWNLOAD_REQUEST_DATA = 0x0103,
    TIME_SIGNAL_REQUEST_DATA = 0x0104,
    TRANSMIT_SCHEDULE_REQUEST_DATA = 0x0105,
    COMPONENT_MODE_DPI_REQUEST_DATA = 0x0106,
    ENCRYPTED_DPI_REQUEST_DATA = 0x0107,
    INSERT_DESCRIPTOR_REQUEST_DATA = 0x0108,
    INSERT_DTMF_DESCRIPTOR_REQUEST_DATA = 0x0109,
    INSERT_AVAIL_DESCRIPTOR_REQUEST_DATA = 0x010A,
    INSERT_SEGMENTATION_DESCRIPTOR_REQUEST_DATA = 0x010B,
    PROPRIETARY_COMMAND_REQUEST_DATA = 0x010C,
    SCHEDULE_COMPONENT_MODE_REQUEST_DATA = 0x010D,
    SCHEDULE_DEFINITION_DATA = 0x010E,
    INSERT_TIER_DATA = 0x010F,
    INSERT_TIME_DESCRIPTOR = 0x0110,
    INSERT_AUDIO_DESCRIPTOR = 0x0111,
    DELETE_CONTROLWORD_DATA = 0x0300,
    UPDATE_CONTROLWORD_DATA = 0x0301,
};

enum SpliceInsertType : uint8_t {
    RESERVED = 0,
    SPLICE_START_NORMAL = 1,
    SPLICE_START_IMMEDIATE = 2,
    SPLICE_END_NORMAL = 3,
    SPLICE_END_IMMEDIATE = 4,
    SPLICE_CANCEL = 5,
};

// Description of an operation; "Reserved" for an identifier without one.
std::string multiple_operation_type(MultipleOperationId id);
// Name of a splice_insert_type; empty above 5.
std::string splice_insert_type(SpliceInsertType type);

class Timestamp {
public:
    // 0 none, 1 UTC time, 2 time code, 3 GPI; only the members of the stored
    // type are meaningful.
    uint8_t time_type() const { return mTimeType; }
    uint32_t utc_seconds() const { return mUTCSeconds; }
    uint16_t utc_microseconds() const { return mUTCMicroseconds; }
    uint8_t hours() const { return mHours; }
    uint8_t minutes() const { return mMinutes; }
    uint8_t seconds() const { return mSeconds; }
    uint8_t frames() const { return mFrames; }
    uint8_t gpi_number() const { return mGPINumber; }
    uint8_t gpi_edge() const { return mGPIEdge; }

    // Both throw "Unknown Timestamp time_type value" for a type above 3.
    void parse(scte::ByteReader& in);
    void encode(scte::ByteWriter& out) const;

private:
    uint8_t mTimeType = 0;
    uint32_t mUTCSeconds = 0;
    uint16_t mUTCMicroseconds = 0;
    uint8_t mHours = 0;
    uint8_t mMinutes = 0;
    uint8_t mSeconds = 0;
    uint8_t mFrames = 0;
    uint8_t mGPINumber = 0;
    uint8_t mGPIEdge = 0;
};

// splice_request_data() of operation 0x0101: 14 bytes on the wire.
class SpliceRequestData {
public:
    static constexpr size_t size = 14;

    SpliceInsertType splice_insert_type() const { return mSpliceInsertType; }
    uint32_t splice_event_id() const { return mSpliceEventId; }
    uint16_t unique_program_id() const { return mUniqueProgramId; }
    // Milliseconds.
    uint16_t pre_roll_time() const { return mPreRollTime; }
    // Tenths of a second.
    uint16_t break_duration() const { return mBreakDuration; }
    uint8_t avail_num() const { return mAvailNum; }
    uint8_t avails_expected() const { return mAvailsExpected; }
    uint8_t auto_return_flag() const { return mAutoReturnFlag; }

    void set_splice_insert_type(uint8_t value) { mSpliceInsertType = static_cast<SpliceInsertType>(value); }
    void set_splice_event_id(uint32_t value) { mSpliceEventId = value; }
    void set_unique_program_id(uint16_t value) { mUniqueProgramId = value; }
    void set_pre_roll_time(uint16_t value) { mPreRollTime = value; }
    void set_break_duration(uint16_t value) { mBreakDuration = value; }
    void set_avail_num(uint8_t value) { mAvailNum = value; }
    void set_avails_expected(uint8_t value) { mAvailsExpected = value; }
    void set_auto_return_flag(uint8_t value) { mAutoReturnFlag = value; }

    void parse(scte::ByteReader& in);
    void encode(scte::ByteWriter& out) const;

private:
    SpliceInsertType mSpliceInsertType = RESERVED;
    uint32_t mSpliceEventId = 0;
    uint16_t mUniqueProgramId = 0;
    uint16_t mPreRollTime = 0;
    uint16_t mBreakDuration = 0;
    uint8_t mAvailNum = 0;
    uint8_t mAvailsExpected = 0;
    uint8_t mAutoReturnFlag = 0;
};

class Operation {
public:
    MultipleOperationId operation_id() const { return mOpId; }
    uint16_t data_length() const { return mDataLength; }
    // The operation's data: data_length bytes after a decode.
    std::vector<uint8_t> const& data() const { return mData; }
    SpliceRequestData const& request_data() const { return mRequestData; }
    SpliceRequestData& request_data() { return mRequestData; }

    void set_operation_id(uint16_t value) { mOpId = static_cast<MultipleOperationId>(value); }
    void set_data_length(uint16_t value) { mDataLength = value; }

    // Reads opID, data_length and the data that data_length frames; the data
    // of a splice request is also read into its fields.
    void parse(scte::ByteReader& in);
    // The data as encode writes it: a splice request's fields, then any
    // bytes its data held beyond them; the data held for other operations.
    std::vector<uint8_t> payload() const;
    void set_payload(std::vector<uint8_t> payload);

private:
    MultipleOperationId mOpId = static_cast<MultipleOperationId>(0);
    uint16_t mDataLength = 0;
    std::vector<uint8_t> mData;
    SpliceRequestData mRequestData;
};

// One SCTE 104 multiple_operation_message, without the one-byte prefix that
// the system's data packets put ahead of it.
class MultipleOperationMessage {
public:
    MultipleOperationMessage(uint8_t const* data, size_t size);

    std::vector<uint8_t> const& data() const { return mBuffer; }
    size_t position() const { return mPosition; }
    uint16_t reserved() const { return mReserved; }
    uint16_t message_size() const { return mMessageSize; }
    uint8_t protocol_version() const { return mProtocolVersion; }
    uint8_t as_index() const { return mASIndex; }
    uint8_t message_number() const { return mMessageNumber; }
    uint16_t dpi_pid_index() const { return mDpiPidIndex; }
    uint8_t splice_protocol_version() const { return mSpliceProtocolVersion; }
    Timestamp const& timestamp() const { return mTimestamp; }
    uint8_t num_ops() const { return mNumOps; }
    std::vector<Operation> const& operations() const { return mOperations; }
    std::vector<Operation>& operations() { return mOperations; }

    // Parses the buffer from the current position; throws std::runtime_error
    // for a Reserved value other than 0xFFFF, an unknown time_type, bytes that
    // end before the fields do, or a splice request shorter than its fields.
    void decode();
    // Rebuilds the buffer, preceded by 0x08 when `with_prefix` is true.
    // messageSize and every data_length are computed from what is written.
    void encode(bool with_prefix);
    // Change operation `index` when it is a splice request, then encode(true);
    // do nothing otherwise.
    void set_preroll_time(int index, uint16_t value);
    void set_break_duration(int index, uint16_t value);

    std::string to_hex() const;
    std::string to_base64() const;

private:
    SpliceRequestData* splice_request(int index);

    std::vector<uint8_t> mBuffer;
    size_t mPosition = 0;
    uint16_t mReserved = 0;
    uint16_t mMessageSize = 0;
    uint8_t mProtocolVersion = 0;
    uint8_t mASIndex = 0;
    uint8_t mMessageNumber = 0;
    uint16_t mDpiPidIndex = 0;
    uint8_t mSpliceProtocolVersion = 0;
    Timestamp mTimestamp;
    uint8_t mNumOps = 0;
    std::vector<Operation> mOperations;
};

}  // namespace scte_104
