# Cross-building the Windows x86-64 program with Debian's MinGW-w64 (posix
# threads). The libraries come from tools/windows/deps.sh, whose prefix the
# tree's `.deps-windows` link names.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(NORVANE_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${NORVANE_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NORVANE_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${NORVANE_MINGW}-windres)

get_filename_component(NORVANE_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../.deps-windows" REALPATH)
if(NOT EXISTS "${NORVANE_WINDOWS_DEPS}/.complete")
  message(FATAL_ERROR "The Windows libraries are not built: run tools/windows/deps.sh")
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${NORVANE_MINGW} ${NORVANE_WINDOWS_DEPS})
set(CMAKE_PREFIX_PATH ${NORVANE_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Only the prefix's .pc files, each read with its static libraries.
set(ENV{PKG_CONFIG_LIBDIR} "${NORVANE_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_ARGN --static)
set(OPENSSL_ROOT_DIR ${NORVANE_WINDOWS_DEPS})
set(OPENSSL_USE_STATIC_LIBS ON)

# One self-contained executable: the C++ and threads runtimes linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Unicode Windows calls (the W forms) throughout; Windows 10 and later.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
# Every library is linked in statically.
add_compile_definitions(CURL_STATICLIB)

# Test programs run under Wine.
find_program(NORVANE_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(NORVANE_WINE NAMES wine64 wine)
if(NORVANE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${NORVANE_WINE})
endif()
