// Decoding and encoding of SCTE 104 multiple_operation_messages.
#include "scte/multiple_operation_message.hpp"

#include <stdexcept>

#include "scte/hex.hpp"
#include "scte/position_keeper.hpp"
#include "utility/strings.hpp"

namespace scte_104 {

namespace {

// Turns the bytes of an SCTE 104 message into fields and builds the bytes again from them.
// Decoding walks the header, the timestamp and then num_ops operations; each operation keeps its
// raw data, and a splice request is also parsed into fields. Encoding takes a splice request's
// leading bytes from those fields and any other operation's data as held, works out the lengths,
// and replaces the buffer after its checks have passed. The preroll and break duration setters
// encode at once, so the buffer follows the change.
std::runtime_error unknown_time_type() {
    return std::runtime_error("Unknown Timestamp time_type value");
}

}  // namespace

// Operation::parse casts any 16-bit number to this enum, so a value without a case can arrive here
// and gets the last return.
std::string multiple_operation_type(MultipleOperationId id) {
    switch (id) {
        case INJECT_SECTION_DATA_REQUEST:
            return "Generates an SCTE 35 section directly";
        case SPLICE_REQUEST_DATA:
            return "Normally used request to send SCTE 35 message or messages";
        case SPLICE_NULL_REQUEST_DATA:
            return "Generates an SCTE 35 splice_null operation";
        case START_SCHEDULE_DOWNLOAD_REQUEST_DATA:
            return "Initiates schedule download";
        case TIME_SIGNAL_REQUEST_DATA:
            return "Generates an SCTE 35 time_signal operation";
        case TRANSMIT_SCHEDULE_REQUEST_DATA:
            return "Initiates schedule transmission";
        case COMPONENT_MODE_DPI_REQUEST_DATA:
            return "Adds component mode to a DPI request";
        case ENCRYPTED_DPI_REQUEST_DATA:
            return "Adds encryption to a DPI request";
        case INSERT_DESCRIPTOR_REQUEST_DATA:
            return "Adds a descriptor to another operation";
        case INSERT_DTMF_DESCRIPTOR_REQUEST_DATA:
            return "Adds a DTMF descriptor to another operation";
        case INSERT_AVAIL_DESCRIPTOR_REQUEST_DATA:
            return "Adds an avail_descriptor to the SCTE 35 section";
        case INSERT_SEGMENTATION_DESCRIPTOR_REQUEST_DATA:
            return "Adds a segmentation descriptor to another operation";
        case PROPRIETARY_COMMAND_REQUEST_DATA:
            return "Adds a proprietary descriptor to another operation";
        case SCHEDULE_COMPONENT_MODE_REQUEST_DATA:
            return "Adds component mode to an avail definition";
        case SCHEDULE_DEFINITION_DATA:
            return "Single avail definition";
        case INSERT_TIER_DATA:
            return "Specifies tier data";
        case INSERT_TIME_DESCRIPTOR:
            return "Specifies insertion of time descriptors";
        case INSERT_AUDIO_DESCRIPTOR:
            return "Specifies insertion of audio descriptors";
        case DELETE_CONTROLWORD_DATA:
            return "Delete ControlWord Data from database";
        case UPDATE_CONTROLWORD_DATA:
            return "Update ControlWord Data database";
    }
    return "Reserved";
}

// A value outside the enum gives an empty string, which keeps it distinct from RESERVED.
std::string splice_insert_type(SpliceInsertType type) {
    switch (type) {
        case RESERVED:
            return "Reserved";
        case SPLICE_START_NORMAL:
            return "SpliceStart_Normal";
        case SPLICE_START_IMMEDIATE:
            return "SpliceStart_Immediate";
        case SPLICE_END_NORMAL:
            return "SpliceEnd_Normal";
        case SPLICE_END_IMMEDIATE:
            return "SpliceEnd_Immediate";
        case SPLICE_CANCEL:
            return "Splice_Cancel";
    }
    return "";
}

// The first byte selects the layout, so time types 0 to 3 take 1, 7, 5 and 3 bytes in all. Fields
// of the layouts not selected keep their earlier values.
void Timestamp::parse(scte::ByteReader& in) {
    mTimeType = in.u8();
    switch (mTimeType) {
        case 0:
            break;
        case 1:
            mUTCSeconds = in.u32();
            mUTCMicroseconds = in.u16();
            break;
        case 2:
            mHours = in.u8();
            mMinutes = in.u8();
            mSeconds = in.u8();
            mFrames = in.u8();
            break;
        case 3:
            mGPINumber = in.u8();
            mGPIEdge = in.u8();
            break;
        default:
            // The length of an unknown layout cannot be told, so the operations behind it could
            // not be located.
            throw unknown_time_type();
    }
}

void Timestamp::encode(scte::ByteWriter& out) const {
    out.u8(mTimeType);
    switch (mTimeType) {
        case 0:
            break;
        case 1:
            out.u32(mUTCSeconds);
            out.u16(mUTCMicroseconds);
            break;
        case 2:
            out.u8(mHours);
            out.u8(mMinutes);
            out.u8(mSeconds);
            out.u8(mFrames);
            break;
        case 3:
            out.u8(mGPINumber);
            out.u8(mGPIEdge);
            break;
        default:
            throw unknown_time_type();
    }
}

// Takes 14 bytes in a fixed order and throws when fewer are there. The type byte is cast without a
// check against the enum.
void SpliceRequestData::parse(scte::ByteReader& in) {
    mSpliceInsertType = static_cast<SpliceInsertType>(in.u8());
    mSpliceEventId = in.u32();
    mUniqueProgramId = in.u16();
    mPreRollTime = in.u16();
    mBreakDuration = in.u16();
    mAvailNum = in.u8();
    mAvailsExpected = in.u8();
    mAutoReturnFlag = in.u8();
}

void SpliceRequestData::encode(scte::ByteWriter& out) const {
    out.u8(mSpliceInsertType);
    out.u32(mSpliceEventId);
    out.u16(mUniqueProgramId);
    out.u16(mPreRollTime);
    out.u16(mBreakDuration);
    out.u8(mAvailNum);
    out.u8(mAvailsExpected);
    out.u8(mAutoReturnFlag);
}

// The declared length bounds the operation. The request is parsed from a reader over the copied
// data, so it cannot run into the next operation, and bytes behind its fields stay in mData.
void Operation::parse(scte::ByteReader& in) {
    mOpId = static_cast<MultipleOperationId>(in.u16());
    mDataLength = in.u16();
    mData = in.bytes(mDataLength);
    if (mOpId == SPLICE_REQUEST_DATA) {
        scte::ByteReader data(mData.data(), mData.size(), "splice_request_data");
        mRequestData.parse(data);
    }
}

// For a splice request the fields win over the raw data: they are encoded afresh, and just the
// part of mData beyond SpliceRequestData::size is carried over. A request with no raw data gives
// its encoded fields alone.
std::vector<uint8_t> Operation::payload() const {
    if (mOpId != SPLICE_REQUEST_DATA)
        return mData;
    scte::ByteWriter out;
    mRequestData.encode(out);
    if (mData.size() > SpliceRequestData::size)
        out.bytes(mData.data() + SpliceRequestData::size, mData.size() - SpliceRequestData::size);
    return out.take();
}

void Operation::set_payload(std::vector<uint8_t> payload) {
    // Taken before the move empties the vector. The cast keeps the low 16 bits, and encode has by
    // then refused payloads above 65535 bytes.
    mDataLength = static_cast<uint16_t>(payload.size());
    mData = std::move(payload);
}

MultipleOperationMessage::MultipleOperationMessage(uint8_t const* data, size_t size) {
    if (data && size)
        mBuffer.assign(data, data + size);
}

// Reads from mPosition onwards. The stored message_size does not limit the reads; num_ops decides
// how many operations follow. A throw part way leaves the fields read so far in place.
void MultipleOperationMessage::decode() {
    scte::ByteReader in(mBuffer.data() + mPosition, mBuffer.size() - mPosition, "Message");
    scte::PositionKeeper keeper(mPosition, in);
    mReserved = in.u16();
    if (mReserved != 0xFFFF)
        throw std::runtime_error("Reserved value must be equal to 0xFFFF");
    mMessageSize = in.u16();
    mProtocolVersion = in.u8();
    mASIndex = in.u8();
    mMessageNumber = in.u8();
    mDpiPidIndex = in.u16();
    mSpliceProtocolVersion = in.u8();
    mTimestamp.parse(in);
    mNumOps = in.u8();
    for (unsigned i = 0; i < mNumOps; ++i) {
        Operation operation;
        operation.parse(in);
        mOperations.push_back(std::move(operation));
    }
}

// Builds the message in a local writer and stores the bytes and lengths last, so a throw leaves
// the object as it was. Operations held beyond num_ops are kept but not written.
void MultipleOperationMessage::encode(bool with_prefix) {
    if (mNumOps > mOperations.size())
        throw std::runtime_error("num_ops is larger than the operations held");

    scte::ByteWriter out;
    if (with_prefix)
        out.u8(0x08);
    // Marks the start of the message behind the optional prefix byte, so that byte is neither
    // counted in the size nor shifts the patched offsets.
    size_t const message_at = out.size();
    out.u16(mReserved);
    // Holds the place of the message size, which is known once the operations are written.
    out.u16(0);
    out.u8(mProtocolVersion);
    out.u8(mASIndex);
    out.u8(mMessageNumber);
    out.u16(mDpiPidIndex);
    out.u8(mSpliceProtocolVersion);
    mTimestamp.encode(out);
    out.u8(mNumOps);

    // Keeps the encoded payloads aside until the last size check, as storing them at once would
    // change operations before a possible throw.
    std::vector<std::vector<uint8_t>> payloads;
    for (unsigned i = 0; i < mNumOps; ++i) {
        auto payload = mOperations[i].payload();
        if (payload.size() > 0xFFFF)
            throw std::runtime_error("Operation data is longer than 65535 bytes");
        out.u16(mOperations[i].operation_id());
        out.u16(static_cast<uint16_t>(payload.size()));
        out.bytes(payload.data(), payload.size());
        payloads.push_back(std::move(payload));
    }

    // Counts from the reserved field on, the size field included. With time type 0 and no
    // operations that is 12 bytes, so the patches below write 0x00 and 0x0C.
    size_t const message_size = out.size() - message_at;
    if (message_size > 0xFFFF)
        throw std::runtime_error("Message is longer than 65535 bytes");
    out.patch(message_at + 2, static_cast<uint8_t>(message_size >> 8));
    out.patch(message_at + 3, static_cast<uint8_t>(message_size));

    mBuffer = out.take();
    mMessageSize = static_cast<uint16_t>(message_size);
    // There is one payload for each of the num_ops operations, and num_ops was checked against the
    // list, so the index stays in range.
    for (size_t i = 0; i < payloads.size(); ++i)
        mOperations[i].set_payload(std::move(payloads[i]));
}

// Points into the operation list, so the result holds until that list is changed. An index out of
// range or another kind of operation gives null, which the setters below treat as nothing to do.
SpliceRequestData* MultipleOperationMessage::splice_request(int index) {
    if (index < 0 || static_cast<size_t>(index) >= mOperations.size())
        return nullptr;
    auto& operation = mOperations[static_cast<size_t>(index)];
    return operation.operation_id() == SPLICE_REQUEST_DATA ? &operation.request_data() : nullptr;
}

// The rebuilt buffer starts with the prefix byte whether or not the earlier one did. If encode
// throws, the new value stays in the field while the buffer keeps its old bytes.
void MultipleOperationMessage::set_preroll_time(int index, uint16_t value) {
    if (auto* request = splice_request(index)) {
        request->set_pre_roll_time(value);
        encode(true);
    }
}

void MultipleOperationMessage::set_break_duration(int index, uint16_t value) {
    if (auto* request = splice_request(index)) {
        request->set_break_duration(value);
        encode(true);
    }
}

std::string MultipleOperationMessage::to_hex() const {
    return scte::to_hex(mBuffer.data(), mBuffer.size(), false);
}

std::string MultipleOperationMessage::to_base64() const {
    return ext::base64::encode(mBuffer.data(), mBuffer.size());
}

}  // namespace scte_104
