# One line a module: trel_module(NAME <target> SOURCES <files...> DEPS <modules or libraries...>)
# makes a library target named after the module, with src/ as its include root, linked to exactly
# the modules it loads. The target graph is the modules' "loads" graph (cmake --graphviz).
function(trel_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${M_NAME} STATIC ${M_SOURCES})
  target_include_directories(${M_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${M_NAME} PUBLIC ${M_DEPS})
  target_link_libraries(${M_NAME} PRIVATE trel_warnings)
endfunction()

# trel_test(NAME <binary> SOURCES <files...> DEPS <targets...> LABELS <unit|redis|system...>)
# builds one GoogleTest binary with the namespace-entering test main and registers it with CTest.
# Each binary is one CTest test so that its servers (redis, supervisord) start once per binary.
function(trel_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE trel_warnings trel_test_support ${T_DEPS})
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    SKIP_RETURN_CODE 77
    ENVIRONMENT "TREL_SOURCE_DIR=${PROJECT_SOURCE_DIR};TREL_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
