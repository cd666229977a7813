// The FFmpeg set-up: its log lines routed to ours, network start-up, and hardware devices shared by name.
#include "tessaline/ffmpeg.hpp"

#include <array>
#include <map>
#include <cstdarg>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "utility/logger.hpp"

namespace zq::korvalis::tessaline::ffmpeg {

namespace {

utility::logger::category log_ffmpeg("ffmpeg");

std::mutex ffmeg_log_mutex;
// The unfinished last piece of a context's message, which its next message completes:
// FFmpeg writes some lines in pieces ("Packet corrupt (stream = 0, dts = 9)", then ".").
// Guarded by ffmeg_log_mutex; pieces never completed are forgotten beyond the limit.
std::map<void const*, std::string> pending_pieces;
constexpr size_t pending_limit = 64;

std::string take_pending(void const* ptr) {
    auto it = pending_pieces.find(ptr);
    if (it == pending_pieces.end())
        return {};
    std::string piece = std::move(it->second);
    pending_pieces.erase(it);
    return piece;
}

void keep_pending(void const* ptr, std::string_view piece) {
    if (piece.empty())
        return;
    if (pending_pieces.size() >= pending_limit)
        pending_pieces.erase(pending_pieces.begin());
    constexpr size_t piece_limit = 1024;
    pending_pieces[ptr] = piece.substr(0, piece_limit);
}

int logger_level(int av_level) {
    switch (av_level) {
        case AV_LOG_PANIC:
        case AV_LOG_FATAL:
            return utility::logger::ERROR;
        case AV_LOG_ERROR:
        case AV_LOG_WARNING:
            return utility::logger::WARNING;
        case AV_LOG_INFO:
            return utility::logger::INFO;
        case AV_LOG_VERBOSE:
            return utility::logger::NOTICE;
        case AV_LOG_DEBUG:
            return utility::logger::DEBUG;
        default:
            return utility::logger::VERBOSE;
    }
}

// FFmpeg's log lines, one record per complete line, a line written in pieces joined
// first. A damaged input makes FFmpeg complain of nearly every packet: its lines go
// through the limiter. Messages without a context object are dropped.
void ffmpeg_callback_log(void* ptr, int level, char const* fmt, va_list vl) {
    std::lock_guard lock(ffmeg_log_mutex);
    int mapped = logger_level(level);
    if (utility::logger::getlevel(log_ffmpeg) < mapped || !ptr || !*static_cast<AVClass**>(ptr))
        return;
    static int print_prefix = 1;
    std::array<char, 1024> line{};
    av_log_format_line(ptr, level, fmt, vl, line.data(), static_cast<int>(line.size()), &print_prefix);
    std::string const text = take_pending(ptr) + line.data();
    std::string_view const view(text);
    size_t start = 0;
    for (size_t nl; (nl = view.find('\n', start)) != std::string_view::npos; start = nl + 1)
        if (nl > start)
            utility::logger::limited(log_ffmpeg, mapped, view.substr(start, nl - start));
    keep_pending(ptr, view.substr(start));
}

std::mutex mx;
std::unordered_map<std::string, std::shared_ptr<HWDeviceWrapper>> hw_devices;

}  // namespace

Init::Init() {
    static bool const done = [] {
        av_log_set_callback(ffmpeg_callback_log);
        avformat_network_init();
        return true;
    }();
    (void)done;
}

HWDeviceWrapper::HWDeviceWrapper(std::string const& name, char const* gpu) {
    AVHWDeviceType type = av_hwdevice_find_type_by_name(name.c_str());
    if (type == AV_HWDEVICE_TYPE_NONE) {
        utility::logger::log(log_ffmpeg, utility::logger::WARNING, "Can't find HWDevice type ", name);
        throw std::runtime_error("Can't find HWDevice for hwaccel " + name);
    }
    if (int e = av_hwdevice_ctx_create(&_hw_device, type, gpu, nullptr, 0); e < 0) {
        std::string text = Error(e).text();
        utility::logger::log(log_ffmpeg, utility::logger::WARNING, "Can't create HWDeviceContext type ", name, " (",
                             text, ")");
        throw std::runtime_error("Can't create HWDeviceContext " + name + " (" + text + ")");
    }
}

HWDeviceWrapper::~HWDeviceWrapper() {
    av_buffer_unref(&_hw_device);
}

AVBufferRef* get_hw_device(std::string const& name, char const* gpu) {
    std::lock_guard lock(mx);
    if (auto it = hw_devices.find(name); it != hw_devices.end()) {
        utility::logger::log(log_ffmpeg, utility::logger::INFO, "Use stored HWDeviceContext ", name);
        return it->second->get_ptr();
    }
    utility::logger::log(log_ffmpeg, utility::logger::INFO, "Create new HWDeviceContext ", name);
    auto device = std::make_shared<HWDeviceWrapper>(name, gpu);
    hw_devices.emplace(name, device);
    return device->get_ptr();
}

void unref_hw_device(std::string const& name) {
    std::lock_guard lock(mx);
    hw_devices.erase(name);
}

}  // namespace zq::korvalis::tessaline::ffmpeg
