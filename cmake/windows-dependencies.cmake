# The libraries of the MinGW build. Debian has none of them for MinGW: nlohmann-json
# and fmt (header-only) come from the host's headers, each through a folder of its own
# so the host's C library headers stay out of the search path; GoogleTest is built
# from its sources with the same compiler. Windows' own stacks stand in for OpenSSL
# and libcurl.
set(host_include ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${host_include})
foreach(folder nlohmann fmt)
  file(CREATE_LINK /usr/include/${folder} ${host_include}/${folder} SYMBOLIC)
endforeach()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${host_include})
add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${host_include})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)

find_package(Threads REQUIRED)

# Programs that run without the compiler's DLLs beside them, Unicode Win32 calls,
# nothing of <windows.h> that clashes with the standard library.
target_link_options(tarvel_options INTERFACE -static)
target_compile_definitions(tarvel_options INTERFACE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
  _WIN32_WINNT=0x0A00)
