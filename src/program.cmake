# The program: its entry and start-up over the GTK shell. Start-up is built here only, so that
# test programs linking quorvane_host never pull in GTK. Libraries that start-up registers
# (facilities, states) join quorvane_program_libs.
set(quorvane_program_sources ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp
                             ${CMAKE_CURRENT_SOURCE_DIR}/host/run_app.cpp)
set(quorvane_program_libs quorvane_host quorvane_config quorvane_shell_updater quorvane_update)

add_executable(quorvane ${quorvane_program_sources})
target_link_libraries(quorvane PRIVATE ${quorvane_program_libs} quorvane_shell_gtk)

# The same program accepting WebDriver sessions, for the end-to-end tests only.
if(QUORVANE_AUTOMATION)
  add_executable(quorvane_automation ${quorvane_program_sources})
  target_link_libraries(quorvane_automation PRIVATE ${quorvane_program_libs}
                                                    quorvane_shell_gtk_automation)
endif()
