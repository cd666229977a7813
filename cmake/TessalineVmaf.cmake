# VMAF scores come from libvmaf 2.0 or later, where the system has it. A libvmaf is taken
# only when the engine's binding compiles against its header: an older one, or one whose
# API has moved on, is left out like a missing one, with a line saying why, and the
# metric is then refused when a job asks for it. The build never fails over it.
#
# tessaline_find_libvmaf(BINDING INCLUDE_DIR): BINDING is the binding's source, INCLUDE_DIR
# the directory of its header. Sets TESSALINE_LIBVMAF_FOUND in the caller and, when it is
# true, provides the imported target PkgConfig::LIBVMAF.
function(tessaline_find_libvmaf binding include_dir)
  set(TESSALINE_LIBVMAF_FOUND FALSE PARENT_SCOPE)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBVMAF QUIET IMPORTED_TARGET GLOBAL libvmaf)
  if(NOT LIBVMAF_FOUND)
    message(STATUS "VMAF left out: no libvmaf found")
    return()
  endif()
  if(LIBVMAF_VERSION VERSION_LESS 2.0)
    message(STATUS "VMAF left out: libvmaf ${LIBVMAF_VERSION} is older than 2.0")
    return()
  endif()
  # Compiled only: the library itself is linked by the targets that use it.
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
  set(log ${CMAKE_BINARY_DIR}/libvmaf-check.log)
  try_compile(compiles
    SOURCES ${binding}
    NO_CACHE
    CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${include_dir};${LIBVMAF_INCLUDE_DIRS}"
    COMPILE_DEFINITIONS -DTESSALINE_HAVE_LIBVMAF ${LIBVMAF_CFLAGS_OTHER}
    CXX_STANDARD 20
    CXX_STANDARD_REQUIRED ON
    OUTPUT_VARIABLE output)
  file(WRITE ${log} "${output}")
  if(NOT compiles)
    message(STATUS "VMAF left out: the binding does not compile against libvmaf ${LIBVMAF_VERSION} (see ${log})")
    return()
  endif()
  message(STATUS "VMAF from libvmaf ${LIBVMAF_VERSION}")
  set(TESSALINE_LIBVMAF_FOUND TRUE PARENT_SCOPE)
endfunction()
