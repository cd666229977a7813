/*
 * Exercises the Media SDK calls for sessions, decoding, encoding and video processing, with
 * standin supplying faults and settings. Input is a small H.264 stream made once by ffmpeg, or
 * surfaces filled with known values. The Session fixture opens a session and gives it a VA
 * display, which the hardware components need before their Init. Frame work is asynchronous: a
 * call returns a sync point, the surfaces stay locked, and MFXVideoCORE_SyncOperation ends the
 * operation and unlocks them. The tests check that protocol along with the pixels, sizes and
 * status codes that come back.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mfxplugin.h>
#include <mfxvideo.h>
#include <va/va.h>
#include <va/va_drm.h>

#include "../tessaline/scratchdir.hpp"
#include "standin/control.hpp"

namespace {

// Bytes the ffmpeg program makes from a test pattern: args choose codec and format.
std::vector<uint8_t> media(std::string const& args) {
    tessaline_test::ScratchDir const dir("standin");
    std::string const out = dir.file("media");
    // ffmpeg applies options to the file named after them, so the output path has to come last.
    std::string const cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y " + args + " " + out;
    std::vector<uint8_t> bytes;
    // A command that fails leaves the vector empty; nothing is reported at this point, so the
    // trouble shows in the tests that read the stream.
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream in(out, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    return bytes;
}

// Ten 64x48 pictures at 25 a second, a key frame every fifth.
std::vector<uint8_t> const& h264() {
    // Static, so ffmpeg runs once, on the first call, and later tests share the bytes. With -bf 0
    // there are no B-frames, so pictures are shown in the order they are coded.
    static std::vector<uint8_t> const bytes =
        media("-f lavfi -i testsrc=size=64x48:rate=25 -frames:v 10 -pix_fmt yuv420p -c:v libx264 -g 5 -bf 0 -f h264");
    return bytes;
}

// An NV12 surface in process memory.
struct SysSurface {
    // NV12 holds a full luma plane and then interleaved U and V at half height: 64x48 gives 3072 +
    // 1536 = 4608 bytes. Sizes come from Width and Height, not from the crop. The vector starts at
    // zero, and tests rely on that to tell written samples from untouched ones.
    explicit SysSurface(mfxFrameInfo const& info) : pixels(size_t{info.Width} * info.Height * 3 / 2) {
        s.Info = info;
        s.Data.Y = pixels.data();
        s.Data.UV = pixels.data() + size_t{info.Width} * info.Height;
        s.Data.Pitch = info.Width;
    }
    std::vector<uint8_t> pixels;
    // Its Data pointers lead into pixels. A copy of the struct gets its own pixels but keeps the
    // pointers of the source, so they must be set again after copying.
    mfxFrameSurface1 s{};
};

// A bitstream over bytes held by the test.
struct Bitstream {
    explicit Bitstream(std::vector<uint8_t> bytes) : data(std::move(bytes)) {
        // The pointer is taken from the member after the move, not from the parameter, whose
        // storage has been moved away.
        bs.Data = data.data();
        bs.DataLength = static_cast<mfxU32>(data.size());
        bs.MaxLength = static_cast<mfxU32>(data.size());
        // Without a time on the input, the decoder has to derive picture times itself.
        bs.TimeStamp = static_cast<mfxU64>(MFX_TIMESTAMP_UNKNOWN);
    }
    std::vector<uint8_t> data;
    mfxBitstream bs{};
};

// An ASSERT that fails in SetUp skips the test body, but TearDown still runs, with the initial
// values for whatever was not reached.
class Session : public ::testing::Test {
protected:
    void SetUp() override {
        mfxVersion v{};
        v.Major = 1;
        v.Minor = 1;
        ASSERT_EQ(MFXInit(MFX_IMPL_HARDWARE_ANY, &v, &session), MFX_ERR_NONE);
        // The display is made on /dev/null, so the fixture opens no graphics device node.
        fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        dpy = vaGetDisplayDRM(fd);
        int major = 0;
        int minor = 0;
        vaInitialize(dpy, &major, &minor);
        ASSERT_EQ(MFXVideoCORE_SetHandle(session, MFX_HANDLE_VA_DISPLAY, dpy), MFX_ERR_NONE);
    }
    void TearDown() override {
        // The session goes first because it was given the display, then the display, then the
        // descriptor it was made on. Tests leave their decoders and encoders to this close.
        MFXClose(session);
        vaTerminate(dpy);
        ::close(fd);
        // Clears settings such as the encoder buffer size, which would otherwise reach the next
        // test.
        standin::reset();
    }

    // Reads the header and returns parameters ready for Init. It uses EXPECT because a gtest
    // ASSERT returns from the function without a value, which a function with a result does not
    // allow.
    mfxVideoParam decoder_header(Bitstream& b) {
        mfxVideoParam par{};
        par.mfx.CodecId = MFX_CODEC_AVC;
        EXPECT_EQ(MFXVideoDECODE_DecodeHeader(session, &b.bs, &par), MFX_ERR_NONE);
        // The memory type is the application's choice and not part of the stream, so it is filled
        // in after the header is read.
        par.IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
        return par;
    }

    // Valid settings that tests then alter one field at a time. GopRefDist 1 means no B-frames, so
    // pictures are not held back for reordering.
    mfxVideoParam encoder_params(mfxU16 w, mfxU16 h) {
        mfxVideoParam par{};
        par.mfx.CodecId = MFX_CODEC_AVC;
        par.mfx.TargetUsage = MFX_TARGETUSAGE_BEST_SPEED;
        par.mfx.RateControlMethod = MFX_RATECONTROL_CBR;
        par.mfx.TargetKbps = 500;
        par.mfx.GopRefDist = 1;
        mfxFrameInfo& fi = par.mfx.FrameInfo;
        fi.FourCC = MFX_FOURCC_NV12;
        fi.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
        fi.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
        // Rounds up to a multiple of 16, as the coded size must be: 50 becomes 64, while 64 and 48
        // stay. The crop keeps the real picture size.
        fi.Width = static_cast<mfxU16>((w + 15) & ~15);
        fi.Height = static_cast<mfxU16>((h + 15) & ~15);
        fi.CropW = w;
        fi.CropH = h;
        fi.FrameRateExtN = 25;
        fi.FrameRateExtD = 1;
        par.IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY;
        return par;
    }

    mfxSession session = nullptr;
    int fd = -1;
    VADisplay dpy = nullptr;
};

TEST(MfxSession, HardwareRequestsGetTheVaapiDevice) {
    mfxSession s = nullptr;
    ASSERT_EQ(MFXInit(MFX_IMPL_HARDWARE_ANY, nullptr, &s), MFX_ERR_NONE);
    mfxIMPL impl = 0;
    EXPECT_EQ(MFXQueryIMPL(s, &impl), MFX_ERR_NONE);
    // The request was for any hardware; the answer names the interface actually chosen.
    EXPECT_EQ(impl, MFX_IMPL_HARDWARE | MFX_IMPL_VIA_VAAPI);
    mfxVersion v{};
    EXPECT_EQ(MFXQueryVersion(s, &v), MFX_ERR_NONE);
    EXPECT_EQ(v.Major, MFX_VERSION_MAJOR);
    EXPECT_EQ(MFXClose(s), MFX_ERR_NONE);
    // The handle is dead after the first close, and a second close must say so.
    EXPECT_EQ(MFXClose(s), MFX_ERR_INVALID_HANDLE);
}

TEST(MfxSession, ALaterApiVersionOrAFaultRefusesTheSession) {
    mfxSession s = nullptr;
    mfxVersion v{};
    v.Major = 2;
    EXPECT_EQ(MFXInit(MFX_IMPL_HARDWARE_ANY, &v, &s), MFX_ERR_UNSUPPORTED);
    // Without further arguments the fault hits the very next call; the refused one above does not
    // count against it.
    standin::fail("MFXInit", MFX_ERR_UNSUPPORTED);
    EXPECT_EQ(MFXInit(MFX_IMPL_HARDWARE_ANY, nullptr, &s), MFX_ERR_UNSUPPORTED);
    // A plain TEST has no TearDown to do this, and the fault state would carry over to later
    // tests.
    standin::reset();
}

TEST(MfxSession, AHardwareComponentNeedsTheVaDisplay) {
    mfxSession s = nullptr;
    ASSERT_EQ(MFXInit(MFX_IMPL_HARDWARE, nullptr, &s), MFX_ERR_NONE);
    Bitstream b(h264());
    mfxVideoParam par{};
    par.mfx.CodecId = MFX_CODEC_AVC;
    // Parsing a header works without a display; only Init of the decoder needs one.
    ASSERT_EQ(MFXVideoDECODE_DecodeHeader(s, &b.bs, &par), MFX_ERR_NONE);
    par.IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
    EXPECT_EQ(MFXVideoDECODE_Init(s, &par), MFX_ERR_UNDEFINED_BEHAVIOR);
    // The address of an int is a valid pointer but no VA display, and must be told apart from one.
    int dead = 0;
    EXPECT_EQ(MFXVideoCORE_SetHandle(s, MFX_HANDLE_VA_DISPLAY, &dead), MFX_ERR_INVALID_HANDLE);
    MFXClose(s);
}

TEST_F(Session, TheHeaderIsFoundBehindOtherBytesAndNotConsumed) {
    std::vector<uint8_t> bytes{0x12, 0x34, 0x56};
    bytes.insert(bytes.end(), h264().begin(), h264().end());
    Bitstream b(bytes);
    mfxVideoParam const par = decoder_header(b);
    // Parsing skips the three stray bytes and stops at the start of the stream. The length still
    // covers the entire stream, so the parameter sets remain there for the decoder to read.
    EXPECT_EQ(b.bs.DataOffset, 3u);
    EXPECT_EQ(b.bs.DataLength, h264().size());
    mfxFrameInfo const& fi = par.mfx.FrameInfo;
    EXPECT_EQ(fi.Width, 64);
    EXPECT_EQ(fi.Height, 48);
    EXPECT_EQ(fi.CropW, 64);
    EXPECT_EQ(fi.CropH, 48);
    // Compared as a ratio, since the same rate can be written with different numerators and
    // denominators.
    EXPECT_EQ(fi.FrameRateExtN / fi.FrameRateExtD, 25u);
    EXPECT_EQ(fi.FourCC, static_cast<mfxU32>(MFX_FOURCC_NV12));
}

TEST_F(Session, AHeaderCutShortAsksForMoreData) {
    // Twelve bytes are too few to hold the complete header, so the caller is asked for more
    // instead of being told that the stream is bad.
    Bitstream b(std::vector<uint8_t>(h264().begin(), h264().begin() + 12));
    mfxVideoParam par{};
    par.mfx.CodecId = MFX_CODEC_AVC;
    EXPECT_EQ(MFXVideoDECODE_DecodeHeader(session, &b.bs, &par), MFX_ERR_MORE_DATA);
    // An unsupported codec is refused outright, even with the same short data that made AVC ask
    // for more.
    par.mfx.CodecId = MFX_CODEC_HEVC;
    EXPECT_EQ(MFXVideoDECODE_DecodeHeader(session, &b.bs, &par), MFX_ERR_UNSUPPORTED);
}

// Pictures are whole once the next begins; each leaves in the work surface, locked until
// its sync point is synchronised, and timed by its order at the stream's rate.
TEST_F(Session, DecodingHandsOutLockedSurfacesUntilTheSync) {
    Bitstream b(h264());
    mfxVideoParam par = decoder_header(b);
    ASSERT_EQ(MFXVideoDECODE_Init(session, &par), MFX_ERR_NONE);
    SysSurface work(par.mfx.FrameInfo);
    SysSurface spare(par.mfx.FrameInfo);
    mfxFrameSurface1* out = nullptr;
    mfxSyncPoint sync = nullptr;
    ASSERT_EQ(MFXVideoDECODE_DecodeFrameAsync(session, &b.bs, &work.s, &out, &sync), MFX_ERR_NONE);
    EXPECT_EQ(out, &work.s);
    EXPECT_EQ(work.s.Data.Locked, 1);
    // The only surface offered is still locked, so the decoder asks for another and must not lose
    // the picture: the next call delivers it into spare.
    EXPECT_EQ(MFXVideoDECODE_DecodeFrameAsync(session, &b.bs, &work.s, &out, &sync), MFX_ERR_MORE_SURFACE);
    mfxSyncPoint second = nullptr;
    ASSERT_EQ(MFXVideoDECODE_DecodeFrameAsync(session, &b.bs, &spare.s, &out, &second), MFX_ERR_NONE);
    // Times are in 90 kHz units, so the second picture at 25 a second is at 3600.
    EXPECT_EQ(spare.s.Data.TimeStamp, 90000u / 25);
    EXPECT_EQ(MFXVideoCORE_SyncOperation(session, sync, 1000), MFX_ERR_NONE);
    EXPECT_EQ(work.s.Data.Locked, 0);
    // A sync point is good for one wait; afterwards its handle is no longer valid.
    EXPECT_EQ(MFXVideoCORE_SyncOperation(session, sync, 1000), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(MFXVideoCORE_SyncOperation(session, second, 1000), MFX_ERR_NONE);
}

TEST_F(Session, EveryPictureComesOutAndTheLastOnesWhenDrained) {
    Bitstream b(h264());
    mfxVideoParam par = decoder_header(b);
    ASSERT_EQ(MFXVideoDECODE_Init(session, &par), MFX_ERR_NONE);
    SysSurface work(par.mfx.FrameInfo);
    int pictures = 0;
    mfxStatus sts = MFX_ERR_NONE;
    // The loop has two phases. While input points to the bitstream, MORE_DATA means the bytes are
    // used up and input becomes null, which asks for the pictures still held. With null input,
    // MORE_DATA means there are none left and ends the loop.
    for (mfxBitstream* input = &b.bs;;) {
        mfxFrameSurface1* out = nullptr;
        mfxSyncPoint sync = nullptr;
        sts = MFXVideoDECODE_DecodeFrameAsync(session, input, &work.s, &out, &sync);
        if (sts == MFX_ERR_MORE_DATA && input) {
            EXPECT_EQ(b.bs.DataLength, 0u);
            input = nullptr;
            continue;
        }
        if (sts != MFX_ERR_NONE)
            break;
        // Numbers run on from 0 through both phases, so a lost or repeated picture shows here.
        EXPECT_EQ(out->Data.FrameOrder, static_cast<mfxU32>(pictures));
        ++pictures;
        // Unlocks the single work surface so that the next call can use it again.
        MFXVideoCORE_SyncOperation(session, sync, 1000);
    }
    // Other statuses also leave the loop; this one proves that it ended because the decoder was
    // empty.
    EXPECT_EQ(sts, MFX_ERR_MORE_DATA);
    EXPECT_EQ(pictures, 10);
}

// A frame allocator of the application gives the decoder its video-memory surfaces.
TEST_F(Session, VideoMemorySurfacesAreWrittenThroughTheApplicationsAllocator) {
    struct Frames {
        // The memory ID is the address of a SysSurface, so locking only hands out its pointers.
        // pthis carries the counters, because a static function has no object of its own.
        static mfxStatus Lock(mfxHDL pthis, mfxMemId mid, mfxFrameData* data) {
            auto* s = static_cast<SysSurface*>(mid);
            data->Y = s->s.Data.Y;
            data->UV = s->s.Data.UV;
            data->Pitch = s->s.Data.Pitch;
            ++static_cast<Frames*>(pthis)->locks;
            return MFX_ERR_NONE;
        }
        static mfxStatus Unlock(mfxHDL pthis, mfxMemId, mfxFrameData*) {
            ++static_cast<Frames*>(pthis)->unlocks;
            return MFX_ERR_NONE;
        }
        int locks = 0;
        int unlocks = 0;
    } frames;
    mfxFrameAllocator allocator{};
    allocator.pthis = &frames;
    allocator.Lock = Frames::Lock;
    allocator.Unlock = Frames::Unlock;
    ASSERT_EQ(MFXVideoCORE_SetFrameAllocator(session, &allocator), MFX_ERR_NONE);

    Bitstream b(h264());
    mfxVideoParam par = decoder_header(b);
    par.IOPattern = MFX_IOPATTERN_OUT_VIDEO_MEMORY;
    ASSERT_EQ(MFXVideoDECODE_Init(session, &par), MFX_ERR_NONE);
    SysSurface memory(par.mfx.FrameInfo);
    // Data.Y stays null here, so the decoder can reach the samples only by locking MemId.
    mfxFrameSurface1 work{};
    work.Info = par.mfx.FrameInfo;
    work.Data.MemId = &memory;
    mfxFrameSurface1* out = nullptr;
    mfxSyncPoint sync = nullptr;
    ASSERT_EQ(MFXVideoDECODE_DecodeFrameAsync(session, &b.bs, &work, &out, &sync), MFX_ERR_NONE);
    // The surface lives on this stack: the operation must end before it does.
    ASSERT_EQ(MFXVideoCORE_SyncOperation(session, sync, 1000), MFX_ERR_NONE);
    // One picture takes one lock, and it is matched by one unlock.
    EXPECT_EQ(frames.locks, 1);
    EXPECT_EQ(frames.unlocks, 1);
    // The pixels started at zero, so another value shows that the picture arrived in this memory.
    EXPECT_NE(memory.pixels[0], 0);
}

// Asks an encoder for the frames of pictures until it has given n.
struct Encoding {
    mfxSession session;
    mfxVideoParam par;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(1 << 20);
    mfxBitstream bs{};

    // Returns the type of each coded frame in output order. The picture at index forced is
    // requested as a key frame; an index outside the range forces none. One surface serves for
    // every picture, so each operation has to end before the next fill, which collect sees to.
    std::vector<mfxU16> frame_types(int pictures, int forced) {
        SysSurface picture(par.mfx.FrameInfo);
        std::vector<mfxU16> types;
        for (int i = 0; i < pictures; ++i) {
            // Gives each picture its own grey level; for ten pictures the values run from 0 to 180
            // and fit in a byte.
            std::memset(picture.pixels.data(), i * 20, picture.pixels.size());
            mfxEncodeCtrl ctrl{};
            ctrl.FrameType = MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR;
            collect(MFXVideoENCODE_EncodeFrameAsync(session, i == forced ? &ctrl : nullptr, &picture.s, next(), &sync),
                    types);
        }
        // A null surface asks for frames still held, and the loop runs until the encoder has no
        // more to give.
        while (collect(MFXVideoENCODE_EncodeFrameAsync(session, nullptr, nullptr, next(), &sync), types) ==
               MFX_ERR_NONE) {
        }
        return types;
    }

    // Empties the bitstream before each call, since the encoder writes behind the data already in
    // it. The previous frame is lost, so its type must have been read by then.
    mfxBitstream* next() {
        bs.Data = buffer.data();
        bs.MaxLength = static_cast<mfxU32>(buffer.size());
        bs.DataOffset = 0;
        bs.DataLength = 0;
        return &bs;
    }

    mfxStatus collect(mfxStatus sts, std::vector<mfxU16>& types) {
        // The sync point is set only when the encoder returned success, and FrameType is read only
        // after the sync. The encoder's own status is returned, because the drain loop depends on
        // it.
        if (sts == MFX_ERR_NONE && MFXVideoCORE_SyncOperation(session, sync, 1000) == MFX_ERR_NONE)
            types.push_back(bs.FrameType);
        return sts;
    }

    mfxSyncPoint sync = nullptr;
};

constexpr mfxU16 idr = MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR;

TEST_F(Session, KeyFramesComeEveryGopAndWhereAsked) {
    mfxVideoParam par = encoder_params(64, 48);
    par.mfx.GopPicSize = 4;
    ASSERT_EQ(MFXVideoENCODE_Init(session, &par), MFX_ERR_NONE);
    auto const types = Encoding{session, par}.frame_types(10, 6);
    ASSERT_EQ(types.size(), 10u);
    std::vector<size_t> keys;
    for (size_t i = 0; i < types.size(); ++i)
        if (types[i] == idr)
            keys.push_back(i);
    // Every fourth picture gives 0 and 4, and the request gives 6. Picture 8 is not a key frame,
    // so the count starts again at the forced one and the next would be 10.
    EXPECT_EQ(keys, (std::vector<size_t>{0, 4, 6}));
}

TEST_F(Session, ABitstreamWithLessRoomThanTheEncoderAsksIsRefused) {
    mfxVideoParam par = encoder_params(64, 48);
    ASSERT_EQ(MFXVideoENCODE_Init(session, &par), MFX_ERR_NONE);
    mfxVideoParam got{};
    ASSERT_EQ(MFXVideoENCODE_GetVideoParam(session, &got), MFX_ERR_NONE);
    EXPECT_EQ(got.mfx.BufferSizeInKB, 5);
    // The size is in units of 1000 bytes, so this buffer has 4999 bytes, one short of the 5000
    // asked for.
    std::vector<uint8_t> small(got.mfx.BufferSizeInKB * 1000 - 1);
    mfxBitstream bs{};
    bs.Data = small.data();
    bs.MaxLength = static_cast<mfxU32>(small.size());
    SysSurface picture(par.mfx.FrameInfo);
    mfxSyncPoint sync = nullptr;
    EXPECT_EQ(MFXVideoENCODE_EncodeFrameAsync(session, nullptr, &picture.s, &bs, &sync), MFX_ERR_NOT_ENOUGH_BUFFER);
    // A refused call must not keep the surface, so the caller can try again with it.
    EXPECT_EQ(picture.s.Data.Locked, 0);
}

// Above 65535 kB the size is given in units of the multiplier.
TEST_F(Session, ALargeBufferSizeComesWithItsMultiplier) {
    // Set before Init, so that the encoder starts with it. 100000 does not fit in the 16-bit
    // field; with multiplier 2 it is given as 50000. The multiplier covers the bit rate too, so
    // 500 reads back as 250.
    standin::set_encoder_buffer_kb(100000);
    mfxVideoParam par = encoder_params(64, 48);
    ASSERT_EQ(MFXVideoENCODE_Init(session, &par), MFX_ERR_NONE);
    mfxVideoParam got{};
    ASSERT_EQ(MFXVideoENCODE_GetVideoParam(session, &got), MFX_ERR_NONE);
    EXPECT_EQ(got.mfx.BRCParamMultiplier, 2);
    EXPECT_EQ(got.mfx.BufferSizeInKB, 50000);
    EXPECT_EQ(got.mfx.TargetKbps, 250);
}

TEST_F(Session, TheParameterSetsComeWithTheirStartCodes) {
    mfxVideoParam par = encoder_params(64, 48);
    ASSERT_EQ(MFXVideoENCODE_Init(session, &par), MFX_ERR_NONE);
    std::vector<mfxU8> sps(100);
    std::vector<mfxU8> pps(100);
    mfxExtCodingOptionSPSPPS ext{};
    ext.Header.BufferId = MFX_EXTBUFF_CODING_OPTION_SPSPPS;
    ext.Header.BufferSz = sizeof ext;
    ext.SPSBuffer = sps.data();
    ext.PPSBuffer = pps.data();
    // The sizes go in as room available and come back as bytes written, which the bounds below
    // check: more than a start code, less than the full buffer.
    ext.SPSBufSize = 100;
    ext.PPSBufSize = 100;
    mfxExtBuffer* list[] = {&ext.Header};
    mfxVideoParam got{};
    got.ExtParam = list;
    got.NumExtParam = 1;
    ASSERT_EQ(MFXVideoENCODE_GetVideoParam(session, &got), MFX_ERR_NONE);
    ASSERT_GT(ext.SPSBufSize, 4);
    ASSERT_LT(ext.SPSBufSize, 100);
    // The low five bits of the byte after the start code give the NAL type: 0x67 is 7, a sequence
    // parameter set, and 0x68 is 8, a picture parameter set.
    EXPECT_EQ(std::vector<mfxU8>(sps.begin(), sps.begin() + 5), (std::vector<mfxU8>{0, 0, 0, 1, 0x67}));
    EXPECT_EQ(std::vector<mfxU8>(pps.begin(), pps.begin() + 5), (std::vector<mfxU8>{0, 0, 0, 1, 0x68}));
    // The size now holds the earlier result, so it is set again, this time with room for no more
    // than the start code.
    ext.SPSBufSize = 4;
    EXPECT_EQ(MFXVideoENCODE_GetVideoParam(session, &got), MFX_ERR_NOT_ENOUGH_BUFFER);
}

// A B-frame run holds its pictures: their surfaces stay locked until they are coded.
TEST_F(Session, HeldPicturesKeepTheirSurfacesLocked) {
    mfxVideoParam par = encoder_params(64, 48);
    // Up to two B-frames lie between reference pictures, and they wait for the later one, hence
    // three surfaces at least.
    par.mfx.GopRefDist = 3;
    ASSERT_EQ(MFXVideoENCODE_Init(session, &par), MFX_ERR_NONE);
    mfxFrameAllocRequest request{};
    ASSERT_EQ(MFXVideoENCODE_QueryIOSurf(session, &par, &request), MFX_ERR_NONE);
    EXPECT_EQ(request.NumFrameMin, 3);
    std::vector<SysSurface> pictures(3, SysSurface(par.mfx.FrameInfo));
    std::vector<uint8_t> buffer(1 << 16);
    mfxBitstream bs{};
    bs.Data = buffer.data();
    bs.MaxLength = static_cast<mfxU32>(buffer.size());
    mfxSyncPoint sync = nullptr;
    int locked = 0;
    for (auto& p : pictures) {
        // The vector is filled with copies of one temporary, whose pixels are gone, so each copy
        // is pointed at its own. Chroma begins after 64 * 48 luma bytes.
        p.s.Data.Y = p.pixels.data();
        p.s.Data.UV = p.pixels.data() + 64 * 48;
        // The status is not checked, because a picture that is held yields no output yet.
        MFXVideoENCODE_EncodeFrameAsync(session, nullptr, &p.s, &bs, &sync);
    }
    for (auto const& p : pictures)
        locked += p.s.Data.Locked;
    EXPECT_GT(locked, 0);
    // Closing with pictures still held has to release them, although no sync was made.
    MFXVideoENCODE_Close(session);
    for (auto const& p : pictures)
        EXPECT_EQ(p.s.Data.Locked, 0);
}

// A picture is scaled from the input's crop into the output's; both surfaces stay
// locked until the sync, and the output takes the input's time.
TEST_F(Session, VideoProcessingScalesBetweenCrops) {
    mfxVideoParam par{};
    par.IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY | MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
    mfxFrameInfo in{};
    in.FourCC = MFX_FOURCC_NV12;
    in.Width = 64;
    in.Height = 48;
    in.CropW = 64;
    in.CropH = 48;
    mfxFrameInfo out = in;
    // The crop is half the input each way, 32x24, inside a surface 32 rows high, which leaves
    // eight rows that must not be written.
    out.Width = 32;
    out.Height = 32;
    out.CropW = 32;
    out.CropH = 24;
    par.vpp.In = in;
    par.vpp.Out = out;
    mfxFrameAllocRequest requests[2] = {};
    ASSERT_EQ(MFXVideoVPP_QueryIOSurf(session, &par, requests), MFX_ERR_NONE);
    // The first request describes input surfaces and the second output surfaces. Type is a set of
    // flags, so only the bit of interest is tested.
    EXPECT_EQ(requests[0].Type & MFX_MEMTYPE_FROM_VPPIN, MFX_MEMTYPE_FROM_VPPIN);
    EXPECT_EQ(requests[1].Info.CropW, 32);
    ASSERT_EQ(MFXVideoVPP_Init(session, &par), MFX_ERR_NONE);
    SysSurface source(in);
    SysSurface scaled(out);
    std::memset(source.pixels.data(), 200, 64 * 48);
    std::memset(source.pixels.data() + 64 * 48, 128, 64 * 24);
    source.s.Data.TimeStamp = 1234;
    mfxSyncPoint sync = nullptr;
    ASSERT_EQ(MFXVideoVPP_RunFrameVPPAsync(session, &source.s, &scaled.s, nullptr, &sync), MFX_ERR_NONE);
    EXPECT_EQ(source.s.Data.Locked, 1);
    EXPECT_EQ(scaled.s.Data.Locked, 1);
    ASSERT_EQ(MFXVideoCORE_SyncOperation(session, sync, 1000), MFX_ERR_NONE);
    EXPECT_EQ(source.s.Data.Locked, 0);
    EXPECT_EQ(scaled.s.Data.Locked, 0);
    EXPECT_EQ(scaled.s.Data.TimeStamp, 1234u);
    // The last sample of the crop, row 23 and column 31, with a little tolerance for the scaler's
    // rounding.
    EXPECT_NEAR(scaled.pixels[23 * 32 + 31], 200, 2);
    // The first sample below the crop keeps its initial zero.
    EXPECT_EQ(scaled.pixels[24 * 32], 0);
    // A null input asks for pictures still held; there are none.
    EXPECT_EQ(MFXVideoVPP_RunFrameVPPAsync(session, nullptr, &scaled.s, nullptr, &sync), MFX_ERR_MORE_DATA);
    EXPECT_EQ(MFXVideoVPP_Close(session), MFX_ERR_NONE);
    EXPECT_EQ(MFXVideoVPP_Close(session), MFX_ERR_NOT_INITIALIZED);
}

struct PlaneCase {
    char const* what;
    mfxFrameInfo in;
    mfxFrameInfo out;
};

// gtest finds this by the type's namespace and prints the name of a case instead of its raw bytes.
void PrintTo(PlaneCase const& c, std::ostream* os) {
    *os << c.what;
}

// Sets only format and geometry; the other fields stay zero.
mfxFrameInfo nv12(mfxU16 w, mfxU16 h, mfxU16 crop_x, mfxU16 crop_y, mfxU16 crop_w, mfxU16 crop_h) {
    mfxFrameInfo fi{};
    fi.FourCC = MFX_FOURCC_NV12;
    fi.Width = w;
    fi.Height = h;
    fi.CropX = crop_x;
    fi.CropY = crop_y;
    fi.CropW = crop_w;
    fi.CropH = crop_h;
    return fi;
}

// WithParamInterface adds the parameter alone. Session already derives from Test, and
// TestWithParam would bring in a second Test base.
class VideoProcessingPlanes : public Session, public ::testing::WithParamInterface<PlaneCase> {};

// Every plane of the input's crop reaches the output's crop, whether the sizes match (a
// plain copy) or not: luma 200, U 60 and V 180 inside the input's crop, black around it.
TEST_P(VideoProcessingPlanes, CarryEveryPlane) {
    PlaneCase const& c = GetParam();
    mfxVideoParam par{};
    par.IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY | MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
    par.vpp.In = c.in;
    par.vpp.Out = c.out;
    ASSERT_EQ(MFXVideoVPP_Init(session, &par), MFX_ERR_NONE);
    SysSurface source(c.in);
    SysSurface target(c.out);
    size_t const luma = size_t{c.in.Width} * c.in.Height;
    // Luma 16 with chroma 128 is black. Should the scaler read outside the crop, black would mix
    // into the edge samples and push them beyond the tolerance.
    std::memset(source.pixels.data(), 16, luma);
    std::memset(source.pixels.data() + luma, 128, luma / 2);
    for (int y = c.in.CropY; y < c.in.CropY + c.in.CropH; ++y)
        for (int x = c.in.CropX; x < c.in.CropX + c.in.CropW; ++x) {
            source.pixels[size_t(y) * c.in.Width + x] = 200;
            // U and V share a row at half height, and x / 2 * 2 rounds down to the U of the pair.
            // In a 64x48 surface, x 9 and y 5 give 3072 + 2 * 64 + 8 = 3208 for U and 3209 for V.
            // Four luma positions write the same pair.
            source.pixels[luma + size_t(y / 2) * c.in.Width + x / 2 * 2] = 60;
            source.pixels[luma + size_t(y / 2) * c.in.Width + x / 2 * 2 + 1] = 180;
        }
    mfxSyncPoint sync = nullptr;
    ASSERT_EQ(MFXVideoVPP_RunFrameVPPAsync(session, &source.s, &target.s, nullptr, &sync), MFX_ERR_NONE);
    ASSERT_EQ(MFXVideoCORE_SyncOperation(session, sync, 1000), MFX_ERR_NONE);
    size_t const out_luma = size_t{c.out.Width} * c.out.Height;
    // Counts of wrong samples for Y, U and V, so a bad plane gives one failure with its extent
    // instead of one for each sample.
    int wrong[3] = {};
    for (int y = c.out.CropY; y < c.out.CropY + c.out.CropH; ++y)
        for (int x = c.out.CropX; x < c.out.CropX + c.out.CropW; ++x) {
            // The difference is taken as int, so values below 200 do not wrap, and the comparison
            // adds 0 or 1.
            wrong[0] += std::abs(target.pixels[size_t(y) * c.out.Width + x] - 200) > 1;
            wrong[1] += std::abs(target.pixels[out_luma + size_t(y / 2) * c.out.Width + x / 2 * 2] - 60) > 1;
            wrong[2] += std::abs(target.pixels[out_luma + size_t(y / 2) * c.out.Width + x / 2 * 2 + 1] - 180) > 1;
        }
    EXPECT_EQ(wrong[0], 0) << c.what << ": luma samples off";
    EXPECT_EQ(wrong[1], 0) << c.what << ": U samples off";
    EXPECT_EQ(wrong[2], 0) << c.what << ": V samples off";
}

// The first three cases keep the crop size and move at most its position; the last two scale by 2
// and by one half. Crop offsets and sizes are even, so no chroma pair straddles an edge.
INSTANTIATE_TEST_SUITE_P(
    Table, VideoProcessingPlanes,
    ::testing::Values(PlaneCase{"same size", nv12(64, 48, 0, 0, 64, 48), nv12(64, 48, 0, 0, 64, 48)},
                      PlaneCase{"crop kept at its size", nv12(64, 48, 8, 4, 48, 40), nv12(48, 48, 0, 0, 48, 40)},
                      PlaneCase{"into the output's crop", nv12(64, 48, 0, 0, 64, 48), nv12(96, 64, 16, 8, 64, 48)},
                      PlaneCase{"scaled up", nv12(64, 48, 8, 0, 48, 48), nv12(96, 96, 0, 0, 96, 96)},
                      PlaneCase{"scaled down", nv12(64, 48, 0, 0, 64, 48), nv12(32, 32, 0, 0, 32, 24)}));

TEST_F(Session, NoPluginIsInstalled) {
    mfxPluginUID uid{};
    EXPECT_EQ(MFXVideoUSER_Load(session, &uid, 1), MFX_ERR_NOT_FOUND);
}

TEST_F(Session, AnEncoderOutsideWhatTheDeviceTakesIsRefused) {
    // Each change spoils one field, and lambdas without captures convert to the plain function
    // pointers of the list. The width 4112 is a multiple of 16, so it is refused for its size and
    // not for its alignment.
    for (auto change :
         std::vector<void (*)(mfxVideoParam&)>{[](mfxVideoParam& p) { p.mfx.TargetKbps = 0; },
                                               [](mfxVideoParam& p) { p.mfx.FrameInfo.FrameRateExtN = 0; },
                                               [](mfxVideoParam& p) { p.mfx.CodecLevel = 99; },
                                               [](mfxVideoParam& p) { p.mfx.CodecProfile = MFX_PROFILE_AVC_EXTENDED; },
                                               [](mfxVideoParam& p) { p.mfx.FrameInfo.Width = 4112; }}) {
        // Fresh parameters each time, so that a refusal can only come from the current change.
        mfxVideoParam par = encoder_params(64, 48);
        change(par);
        EXPECT_EQ(MFXVideoENCODE_Init(session, &par), MFX_ERR_INVALID_VIDEO_PARAM);
    }
    mfxVideoParam par = encoder_params(64, 48);
    // A codec the encoder does not offer has its own status, distinct from a bad value for a codec
    // it does.
    par.mfx.CodecId = MFX_CODEC_MPEG2;
    EXPECT_EQ(MFXVideoENCODE_Init(session, &par), MFX_ERR_UNSUPPORTED);
}

}  // namespace
