# Third-party libraries, all from Debian's archive (scripts/install-deps.sh).
find_package(Threads REQUIRED)
# The layout test (cmake/check_layout.py).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(OpenSSL 3.0 REQUIRED)
# Asio's functions that are not templates (its scheduler, reactor, sockets and SSL engine) are
# compiled once, in quorvel-asio, instead of inline in every batch that includes Asio: 4-5 % of
# each library batch's compile time with either compiler. Every file is compiled with the same
# setting, so that no batch carries an inline copy beside the library's; whatever uses
# Boost::headers links the library.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION)
add_library(quorvel-asio STATIC ${CMAKE_CURRENT_LIST_DIR}/asio.cpp)
target_link_libraries(quorvel-asio PRIVATE OpenSSL::SSL Threads::Threads)
target_link_libraries(Boost::headers INTERFACE quorvel-asio)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(CLI11 REQUIRED)
find_package(GTest REQUIRED)
if(QUORVEL_BENCH)
  find_package(benchmark REQUIRED)
endif()
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2)
pkg_check_modules(LDNS REQUIRED IMPORTED_TARGET ldns)
pkg_check_modules(MINIUPNPC REQUIRED IMPORTED_TARGET miniupnpc)
# libnatpmp comes without a pkg-config file.
find_library(NATPMP_LIBRARY natpmp REQUIRED)
find_path(NATPMP_INCLUDE_DIR natpmp.h REQUIRED)
add_library(natpmp::natpmp UNKNOWN IMPORTED)
set_target_properties(natpmp::natpmp PROPERTIES IMPORTED_LOCATION "${NATPMP_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${NATPMP_INCLUDE_DIR}")
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(PAM REQUIRED IMPORTED_TARGET pam)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
# The screen helper: pictures and input of an X display, pictures as JPEG.
pkg_check_modules(XLIBS REQUIRED IMPORTED_TARGET x11 xext xtst xrandr xfixes)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(TOMLPLUSPLUS REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(SERIALPORT REQUIRED IMPORTED_TARGET libserialport)
pkg_check_modules(UNWIND REQUIRED IMPORTED_TARGET libunwind)
find_package(SQLiteCpp REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
# The app's window: Dear ImGui, whose GLFW and OpenGL 3 backends are in the same static library,
# with GLFW and OpenGL, as one target; PNG files for the kit gallery's screenshots.
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
pkg_check_modules(GLFW REQUIRED IMPORTED_TARGET glfw3)
find_package(OpenGL REQUIRED)
add_library(ImGui::ImGui INTERFACE IMPORTED)
target_link_libraries(ImGui::ImGui INTERFACE PkgConfig::IMGUI PkgConfig::GLFW OpenGL::GL
  ${CMAKE_DL_LIBS})
pkg_check_modules(SPNG REQUIRED IMPORTED_TARGET spng)
# Terminal text: glyphs rasterised on first use, and a face found for what the terminal faces lack.
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
# The desktop's GTK main loop: the file chooser and the notifications.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
# The tray icon, as a StatusNotifierItem with its menu on the session bus.
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
# Their only other compile flag, -pthread, defines _REENTRANT, which the precompiled header was
# built without; the tree links Threads anyway.
set_property(TARGET PkgConfig::GTK3 PkgConfig::LIBNOTIFY PkgConfig::APPINDICATOR PROPERTY INTERFACE_COMPILE_OPTIONS "")
# Markdown documents in the app's file preview.
pkg_check_modules(MD4C REQUIRED IMPORTED_TARGET md4c)
