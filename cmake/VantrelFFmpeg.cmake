# Imports the static FFmpeg build that scripts/bootstrap.sh leaves in its cache.
#   FFMPEG_ROOT/prefix    installed headers and libraries (libavcodec.a, libavutil.a)
#   FFMPEG_ROOT/src       the patched source tree (libavcodec's internal headers)
#   FFMPEG_ROOT/build     the build tree (config.h, config_components.h)
set(FFMPEG_ROOT "" CACHE PATH "FFmpeg build made by scripts/bootstrap.sh")
if(NOT FFMPEG_ROOT OR NOT EXISTS "${FFMPEG_ROOT}/prefix/lib/libavcodec.a")
  message(FATAL_ERROR "FFMPEG_ROOT is not set to a finished FFmpeg build; run scripts/build.sh "
                      "(or pass -DFFMPEG_ROOT=$(scripts/bootstrap.sh))")
endif()

if(WIN32)
  # w32threads inside the library; bcrypt for libavutil's random seed.
  set(_avutil_deps "bcrypt")
else()
  find_package(Threads REQUIRED)
  set(_avutil_deps "Threads::Threads;m")
endif()

add_library(vantrel_avutil STATIC IMPORTED GLOBAL)
set_target_properties(vantrel_avutil PROPERTIES
  IMPORTED_LOCATION "${FFMPEG_ROOT}/prefix/lib/libavutil.a"
  INTERFACE_INCLUDE_DIRECTORIES "${FFMPEG_ROOT}/prefix/include"
  INTERFACE_LINK_LIBRARIES "${_avutil_deps}")

add_library(vantrel_avcodec STATIC IMPORTED GLOBAL)
set_target_properties(vantrel_avcodec PROPERTIES
  IMPORTED_LOCATION "${FFMPEG_ROOT}/prefix/lib/libavcodec.a"
  INTERFACE_INCLUDE_DIRECTORIES "${FFMPEG_ROOT}/prefix/include"
  INTERFACE_LINK_LIBRARIES "vantrel_avutil")

# Public headers plus both libraries.
add_library(vantrel::ffmpeg INTERFACE IMPORTED GLOBAL)
set_target_properties(vantrel::ffmpeg PROPERTIES INTERFACE_LINK_LIBRARIES "vantrel_avcodec;vantrel_avutil")

# For C code (and C tests) that needs libavcodec's internal headers, as the
# project's files compiled inside libavcodec see them.
add_library(vantrel::ffmpeg_internal INTERFACE IMPORTED GLOBAL)
set_target_properties(vantrel::ffmpeg_internal PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${FFMPEG_ROOT}/build;${FFMPEG_ROOT}/src"
  INTERFACE_COMPILE_DEFINITIONS "HAVE_AV_CONFIG_H"
  INTERFACE_LINK_LIBRARIES "vantrel::ffmpeg")
