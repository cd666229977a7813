// Media-dump bytes from outside, cut into blocks of a size the input chooses: the record
// reader must neither read out of bounds nor end the process, and everything it emits
// must be readable.
#include <cstddef>
#include <cstdint>
#include <sstream>

#include <boost/make_shared.hpp>

#include "tessaline/mediacommands.hpp"
#include "tessaline/pbreader.hpp"

namespace tl = zq::korvalis::tessaline;

namespace {

void inspect(tl::MessageBase const* m) {
    std::ostringstream text;
    if (auto const* p = dynamic_cast<tl::command::MediaPacket const*>(m)) {
        auto [data, size] = p->data();
        text << p->dts() << p->pts_offset() << p->duration() << p->stream()->name() << (size ? data[size - 1] : 0);
        return;
    }
    m->output(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size == 0)
        return 0;
    // The first byte: the block size and whether a channel name is configured.
    size_t const block = (data[0] >> 1) + 1u;
    auto reader = boost::make_shared<tl::PbReader>();
    if (data[0] & 1)
        reader->set_channel("fuzz");
    reader->get_signal()->connect(inspect);
    auto const* bytes = reinterpret_cast<char const*>(data + 1);
    for (size_t at = 0; at < size - 1; at += block)
        reader->push_bytes(bytes + at, std::min(block, size - 1 - at));
    return 0;
}
