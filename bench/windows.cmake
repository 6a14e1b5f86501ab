# The Windows side of the windows_upload_ratio benchmark, which tarvel-bench runs under
# Wine; built once the program links for Windows, which needs every facility it uses.
if(TARGET brovik-tarvel-server)
  add_executable(tarvel-upload-run ${CMAKE_CURRENT_LIST_DIR}/windows_upload_run.cpp)
  target_link_libraries(tarvel-upload-run PRIVATE tarvel_upload tarvel_runtime)
  set_target_properties(tarvel-upload-run PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
