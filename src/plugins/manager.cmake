# The plugin manager, scaffolding, installs and the folder watcher, with the SDK texts and
# templates under sdk/ compiled into the program.
target_sources(tessoray_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/manager.cpp ${CMAKE_CURRENT_LIST_DIR}/saved_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scaffold.cpp ${CMAKE_CURRENT_LIST_DIR}/install.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manager_setup.cpp)

set(_sdk_dir ${CMAKE_CURRENT_LIST_DIR}/sdk)
file(GLOB_RECURSE _sdk_files RELATIVE ${_sdk_dir} CONFIGURE_DEPENDS ${_sdk_dir}/*)
list(SORT _sdk_files)
set(_sdk_cpp "// Generated from src/plugins/sdk: the SDK texts and templates.\n#include <string_view>\n#include <utility>\nnamespace tessoray::plugins::scaffold {\nextern const std::pair<std::string_view, std::string_view> kSdkTexts[];\nextern const unsigned kSdkTextCount;\nconst std::pair<std::string_view, std::string_view> kSdkTexts[] = {\n")
set(_n 0)
foreach(_f IN LISTS _sdk_files)
  file(READ ${_sdk_dir}/${_f} _text)
  string(APPEND _sdk_cpp "{\"${_f}\", R\"tessoray_sdk(${_text})tessoray_sdk\"},\n")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_sdk_dir}/${_f})
  math(EXPR _n "${_n} + 1")
endforeach()
string(APPEND _sdk_cpp "};\nconst unsigned kSdkTextCount = ${_n};\n}\n")
set(_sdk_out ${CMAKE_CURRENT_BINARY_DIR}/plugin_sdk_texts.cpp)
file(WRITE ${_sdk_out}.new "${_sdk_cpp}")
file(COPY_FILE ${_sdk_out}.new ${_sdk_out} ONLY_IF_DIFFERENT)
target_sources(tessoray_core PRIVATE ${_sdk_out})
