// The FFmpeg set-up: its log lines routed to ours, network start-up, and hardware devices shared by name.
#include "tessaline/ffmpeg.hpp"

#include <array>
#include <cstdarg>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "utility/logger.hpp"

namespace zq::korvalis::tessaline::ffmpeg {

namespace {

utility::logger::category log_ffmpeg("ffmpeg");

std::mutex ffmeg_log_mutex;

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

// FFmpeg's log lines, one record per complete line. Messages without a context object
// are dropped; an unfinished last piece is dropped too.
void ffmpeg_callback_log(void* ptr, int level, char const* fmt, va_list vl) {
    std::lock_guard lock(ffmeg_log_mutex);
    int mapped = logger_level(level);
    if (utility::logger::getlevel(log_ffmpeg) < mapped || !ptr || !*static_cast<AVClass**>(ptr))
        return;
    static int print_prefix = 1;
    std::array<char, 1024> line{};
    av_log_format_line(ptr, level, fmt, vl, line.data(), static_cast<int>(line.size()), &print_prefix);
    std::string_view text(line.data());
    for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1)
        if (nl > start)
            utility::logger::log(log_ffmpeg, mapped, text.substr(start, nl - start));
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
