# Live chat, stream and OBS events into plugins, app calls, and the
# Platform the app gives plugins.
target_sources(tessoray_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/livehook.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform_impl.cpp ${CMAKE_CURRENT_LIST_DIR}/appcall.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui_commands.cpp)
