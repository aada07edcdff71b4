# The embedded pages table: make_pages compresses the pages' build output (web/dist, or the
# small stand-in page set beside this file when the pages have not been built) into a blob
# and a table source compiled into tessoray_core.
set(_pages_src ${CMAKE_SOURCE_DIR}/web/dist)
if(NOT EXISTS ${_pages_src}/index.html)
  set(_pages_src ${CMAKE_SOURCE_DIR}/tools/pages/fallback)
endif()
# Re-globbed at every build, so pages that appear or change later rebuild the table.
file(GLOB_RECURSE _pages_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/dist/* ${CMAKE_SOURCE_DIR}/tools/pages/fallback/*)

add_executable(tessoray-make-pages ${CMAKE_SOURCE_DIR}/tools/pages/make_pages.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/page_scripts.cpp ${CMAKE_SOURCE_DIR}/src/util/text_base64.cpp)
target_include_directories(tessoray-make-pages PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tessoray-make-pages PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

set(_pages_out ${CMAKE_BINARY_DIR}/generated/pages)
add_custom_command(
  OUTPUT ${_pages_out}/pages_table.cpp ${_pages_out}/pages_blob.bin
  COMMAND tessoray-make-pages ${_pages_src} ${_pages_out}
  DEPENDS tessoray-make-pages ${_pages_files}
  COMMENT "Embedding the pages from ${_pages_src}"
  VERBATIM)
set_source_files_properties(${_pages_out}/pages_table.cpp PROPERTIES
  GENERATED TRUE OBJECT_DEPENDS ${_pages_out}/pages_blob.bin SKIP_PRECOMPILE_HEADERS ON)
target_sources(tessoray_core PRIVATE ${_pages_out}/pages_table.cpp)
# The rule lives in this directory; a target here makes the core wait for it.
add_custom_target(tessoray_pages DEPENDS ${_pages_out}/pages_table.cpp ${_pages_out}/pages_blob.bin)
add_dependencies(tessoray_core tessoray_pages)
