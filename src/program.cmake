# The program: its entry and start-up over the GTK shell. Start-up is built here only, so that
# test programs linking quorvane_host never pull in GTK. Libraries that start-up registers
# (facilities, states) join quorvane_program_libs.
set(quorvane_program_sources ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp
                             ${CMAKE_CURRENT_SOURCE_DIR}/host/run_app.cpp)
set(quorvane_program_libs quorvane_host quorvane_config quorvane_shell_updater quorvane_update_loop)

add_executable(quorvane ${quorvane_program_sources})
target_link_libraries(quorvane PRIVATE ${quorvane_program_libs} quorvane_shell_gtk)

# The same program accepting WebDriver sessions, for the end-to-end tests only.
if(QUORVANE_AUTOMATION)
  add_executable(quorvane_automation ${quorvane_program_sources})
  target_link_libraries(quorvane_automation PRIVATE ${quorvane_program_libs}
                                                    quorvane_shell_gtk_automation)
endif()

# The same program with its update endpoint on a fixed loopback port, for the update loop's
# end-to-end test only (tests/update_loop/e2e). Its own copy of the origin's file is linked ahead
# of quorvane_config, so the library's copy with the configured origin is not taken. Never
# shipped: the configured origin must be HTTPS, and only this test target carries plain HTTP.
if(QUORVANE_TESTS)
  set(loopback_update_origin "http://127.0.0.1:29417")
  add_executable(quorvane_loopback_update ${quorvane_program_sources}
                                          ${CMAKE_CURRENT_SOURCE_DIR}/config/service_origin.cpp)
  target_compile_definitions(quorvane_loopback_update PRIVATE
    QUORVANE_SERVICE_ORIGIN="${loopback_update_origin}")
  target_link_libraries(quorvane_loopback_update PRIVATE ${quorvane_program_libs}
                                                         quorvane_shell_gtk)
  set_target_properties(quorvane_loopback_update PROPERTIES
    QUORVANE_SERVICE_ORIGIN ${loopback_update_origin})
endif()
