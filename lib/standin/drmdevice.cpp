// The stand-in's VA-API displays open on any descriptor, so /dev/null, which every
// machine has and anyone may open for reading and writing, stands for the graphics device.
#include "tessaline/hw/vaapidevice.hpp"

namespace {

[[maybe_unused]] bool const device_chosen = (set_drm_device_path("/dev/null"), true);

}  // namespace
