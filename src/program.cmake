# The program: its entry, start-up over the GTK shell, and the service origin. Each variant below
# names the one shell variant and the one origin library it is made of.
add_executable(quorvane ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
target_link_libraries(quorvane PRIVATE quorvane_startup quorvane_service_origin quorvane_shell_gtk)

# The same program accepting WebDriver sessions, for the end-to-end tests only.
if(QUORVANE_AUTOMATION)
  add_executable(quorvane_automation ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  target_link_libraries(quorvane_automation PRIVATE quorvane_startup quorvane_service_origin
                                                    quorvane_shell_gtk_automation)
endif()

# The same program with its update endpoint on a fixed loopback port, for the update loop's
# end-to-end test only (tests/update_loop/e2e). Never shipped.
if(QUORVANE_TESTS)
  add_executable(quorvane_loopback_update ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  target_link_libraries(quorvane_loopback_update PRIVATE quorvane_startup
                                                         quorvane_service_origin_loopback
                                                         quorvane_shell_gtk)
  get_target_property(loopback_origin quorvane_service_origin_loopback QUORVANE_SERVICE_ORIGIN)
  set_target_properties(quorvane_loopback_update PROPERTIES
    QUORVANE_SERVICE_ORIGIN ${loopback_origin})
endif()
