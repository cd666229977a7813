# Every outside library the project links, found once for all targets.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS thread system program_options date_time filesystem)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(Protobuf REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
# scripts/module-reference makes the table of module keys and checks the module reference.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET
  libavformat libavcodec libavfilter libavutil libswscale libswresample libavdevice)
pkg_check_modules(PQXX REQUIRED IMPORTED_TARGET libpqxx)
pkg_check_modules(LIBASS REQUIRED IMPORTED_TARGET libass)
# The Media SDK dispatcher and VA-API: their headers always, their libraries for the
# programs that run on the platform (lib/standin replaces them elsewhere).
pkg_check_modules(MFX REQUIRED IMPORTED_TARGET libmfx)
pkg_check_modules(VAAPI REQUIRED IMPORTED_TARGET libva libva-drm)
if(TESSALINE_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
