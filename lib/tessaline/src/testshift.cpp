// TestShift: a test filter that adds per-kind offsets, changed over HTTP, to decoding timestamps.
#include "tessaline/testshift.hpp"

#include <limits>
#include <string>

#include "tessaline/httpanswer.hpp"
#include "tessaline/repeatpkt.hpp"
#include "tessaline/streamkinds.hpp"
#include "utility/http/numberarg.hpp"
#include "utility/http/server.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

utility::logger::category log_testshift("testshift");
using namespace utility::logger;

}  // namespace

void TestShift::handler(const command::MediaPacket* p) {
    log(log_testshift, DEBUG, "in_pkt: ", *p);
    auto const si = p->stream().get();
    command::ts_type shift = _d_shift;
    if (is_video(si))
        shift = _v_shift;
    else if (is_audio(si))
        shift = _a_shift;
    else if (dynamic_cast<command::SubtitleStreamInfo const*>(si))
        shift = _s_shift;
    // A missing timestamp stays missing.
    command::ts_type const dts = p->dts() == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : p->dts() + shift;
    MediaPktPtr const out(new RepeatPkt(p, dts, p->pts_offset()));
    log(log_testshift, DEBUG, "out_pkt: ", *out);
    pass_command(out);
}

void TestShift::default_handler(const MessageBase* m) {
    pass_command(m);
}

void TestShift::on_http(const boost::shared_ptr<utility::http::Server>& srv) {
    if (srv->method() != utility::http::METHOD_GET || srv->path_size() < 3)
        return Filter::on_http(srv);
    std::string const command = srv->path_element(2);
    if (command == "getshift")
        return http_answer(srv, 200, "OK",
                           "v = " + std::to_string(_v_shift) + ", a = " + std::to_string(_a_shift) +
                               ", s = " + std::to_string(_s_shift) + ", d = " + std::to_string(_d_shift));
    if (command == "setshift")
        return set_shift(srv);
    Filter::on_http(srv);
}

// Each argument that is a whole decimal number is added to its shift; a number, or a
// sum, too large for a timestamp is refused like any other bad value.
void TestShift::set_shift(const boost::shared_ptr<utility::http::Server>& srv) {
    using limits = std::numeric_limits<command::ts_type>;
    bool applied = false;
    for (auto [arg, shift] :
         {std::pair{"v", &_v_shift}, std::pair{"a", &_a_shift}, std::pair{"s", &_s_shift}, std::pair{"d", &_d_shift}}) {
        auto const value = srv->arg(arg);
        auto const n = value ? utility::http::whole_number(*value, limits::min(), limits::max()) : std::nullopt;
        command::ts_type sum = 0;
        if (!n || __builtin_add_overflow(shift->load(), *n, &sum))
            continue;
        *shift = sum;
        applied = true;
    }
    if (applied)
        http_answer(srv, 200, "OK");
    else
        http_answer(srv, 400, "Bad Request", "v, a, s or d must be a whole number that keeps its shift in range\n");
}

}  // namespace zq::korvalis::tessaline
