# The shipped Windows binaries (the module and the host) as a Windows developer expects them:
#   vantrel_windows_image(target RC_FILE)
# - the version resource RC_FILE is linked in;
# - the PE header states Windows 6.0 as the least OS and subsystem version (the code calls SRW
#   locks, InitOnceExecuteOnce and bcrypt, none of which Windows XP has);
# - the debug information (mostly libavcodec's: FFmpeg builds with -g) goes into <file>.debug next
#   to the binary, with the symbol table; the binary keeps only a .gnu_debuglink naming that file
#   (gdb follows it).
include_guard(GLOBAL)

if(CMAKE_OBJCOPY)
  set(VANTREL_OBJCOPY ${CMAKE_OBJCOPY} CACHE INTERNAL "objcopy of the cross toolchain")
else()
  find_program(VANTREL_OBJCOPY NAMES i686-w64-mingw32-objcopy REQUIRED)
endif()

function(vantrel_windows_image target rc_file)
  target_sources(${target} PRIVATE ${rc_file})
  target_link_options(${target} PRIVATE
    "-Wl,--major-os-version,6,--minor-os-version,0"
    "-Wl,--major-subsystem-version,6,--minor-subsystem-version,0")
  # --add-gnu-debuglink records the file's name (not its folder) and its CRC: run where both lie.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${VANTREL_OBJCOPY} --only-keep-debug $<TARGET_FILE_NAME:${target}> $<TARGET_FILE_NAME:${target}>.debug
    COMMAND ${VANTREL_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE_NAME:${target}>.debug
            $<TARGET_FILE_NAME:${target}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    COMMENT "Keeping the debug information of $<TARGET_FILE_NAME:${target}> in a separate file"
    VERBATIM)
endfunction()
