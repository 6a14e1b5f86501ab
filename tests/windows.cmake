# The tests of the Windows build, which `make check-windows` runs under Wine. GoogleTest
# is built from Debian's sources with the cross compiler.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

add_library(tarvel_test_support STATIC support/file_tree.cpp support/log_capture.cpp
  support/received_mail.cpp support/temp_dir.cpp support/windows/mail_servers.cpp
  support/windows/this_system.cpp)
target_link_libraries(tarvel_test_support PUBLIC tarvel_common tarvel_platform gtest gmock)
target_include_directories(tarvel_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

# One test binary per library, as on Linux; the sources of each folder that run on
# Windows so far.
function(tarvel_windows_tests name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LINKS")
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE tarvel_test_support gtest_main ${arg_LINKS})
endfunction()

tarvel_windows_tests(test_common
  SOURCES common/test_error.cpp common/test_json.cpp common/test_local_time.cpp common/test_path_text.cpp
    common/test_text.cpp
  LINKS tarvel_common)
tarvel_windows_tests(test_crypto SOURCES crypto/test_crypto.cpp LINKS tarvel_crypto)
tarvel_windows_tests(test_platforms
  SOURCES platforms/test_closed_folder.cpp platforms/test_entry_kind.cpp platforms/test_file_lock.cpp
    platforms/test_file_sync.cpp platforms/test_folder_tree.cpp platforms/test_folder_watch.cpp
    platforms/test_time_zone_round_trip.cpp platforms/test_open_folder.cpp
    platforms/test_path_rules.cpp platforms/test_process.cpp platforms/test_protected_data.cpp
    platforms/test_read_only_file.cpp platforms/test_scratch_folder.cpp
    platforms/windows/test_account_identity.cpp platforms/windows/test_logon_task.cpp
    platforms/windows/test_machine.cpp platforms/windows/test_service_manager.cpp
    platforms/windows/test_system_event_log.cpp platforms/windows/test_termination_watch.cpp
    platforms/windows/test_windows_platform_manager.cpp
  LINKS tarvel_platform tarvel_platform_native)
# The stand-in service that the SCM tests register, beside the test binaries.
add_executable(tarvel-test-service support/windows/test_service.cpp)
target_link_libraries(tarvel-test-service PRIVATE tarvel_platform)
add_dependencies(test_platforms tarvel-test-service)
tarvel_windows_tests(test_snmp
  SOURCES snmp/test_agent_engine.cpp snmp/test_allow_list.cpp snmp/test_ber.cpp
    snmp/test_engine_boots.cpp snmp/test_fuzz_entry.cpp snmp/test_mib.cpp snmp/test_udp_socket.cpp
    snmp/test_usm.cpp
  LINKS tarvel_snmp)
tarvel_windows_tests(test_net
  SOURCES net/test_http_exchange.cpp net/test_http_server.cpp net/windows/test_http_client.cpp net/windows/test_smtp_client.cpp
    support/windows/http_backend.cpp
  LINKS tarvel_net)

# Puts the reference backend's certificate into the Root store of a Wine prefix, run by
# scripts/check-windows when it makes the prefix.
add_executable(tarvel-trust-root support/windows/trust_root.cpp)
target_link_libraries(tarvel-trust-root PRIVATE tarvel_options crypt32)

# The installer, which the build makes once the program is built for Windows.
tarvel_windows_tests(test_installer SOURCES packaging/windows/test_installer.cpp
  LINKS tarvel_monitoring tarvel_platform)
# The runtime and upload tests that need no child process of their own; the upload
# cycle's non-ASCII test runs against the backend on the host.
tarvel_windows_tests(test_runtime
  SOURCES core/runtime/test_application_settings.cpp core/runtime/test_edition.cpp
    core/runtime/test_folder_paths.cpp core/runtime/test_ini.cpp core/runtime/test_localization.cpp
    core/runtime/test_notifications.cpp
  LINKS tarvel_runtime)
tarvel_windows_tests(test_upload
  SOURCES core/upload/test_retry_marker.cpp core/upload/test_scheduler.cpp
    core/upload/test_staged_files.cpp core/upload/test_upload_cycle_names.cpp
    support/windows/http_backend.cpp
  LINKS tarvel_upload tarvel_signin tarvel_runtime tarvel_net)
# The error mail of the Windows build, to the mail servers on the host.
tarvel_windows_tests(test_monitoring SOURCES core/monitoring/windows/test_error_mail.cpp
  LINKS tarvel_monitoring tarvel_runtime)
