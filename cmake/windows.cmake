# What the Windows build (cmake/mingw-w64-x86_64.cmake) stands on. It holds the
# portable layers only: the shell core and the program's context, with their
# unit tests run under wine. The GTK backend, the command groups and the page
# are not built (no GTK, GIO, curl or brotli for mingw-w64 here; the path
# scopes' look at the disk is written for POSIX descriptors).

# nlohmann-json and fmt, header-only, from the host's headers. Each is given
# its own folder so that no other host header is ever in the cross build's way.
set(WINDOWS_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
foreach(lib nlohmann fmt)
  if(NOT EXISTS /usr/include/${lib})
    message(FATAL_ERROR "/usr/include/${lib} is missing (scripts/setup.sh installs it)")
  endif()
  file(MAKE_DIRECTORY ${WINDOWS_HEADERS}/${lib})
  file(CREATE_LINK /usr/include/${lib} ${WINDOWS_HEADERS}/${lib}/${lib} SYMBOLIC)
endforeach()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${WINDOWS_HEADERS}/nlohmann)
add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${WINDOWS_HEADERS}/fmt)
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)

# Unicode Win32 calls throughout, and nothing older than Windows 10 assumed.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)

if(BUILD_TESTING)
  # GoogleTest from the sources in Debian's googletest package.
  set(GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources, built for Windows")
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
