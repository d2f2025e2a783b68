# parlevo_add_test(<name> LABEL unit|integration|e2e|ui SOURCES ... [LIBS ...] [TIMEOUT seconds]
#                  [ENVIRONMENT VAR=value ...] [GUI])
# One QtTest executable per behaviour area, linked to the App library and the test support library.
# Tests run offscreen; GUI marks a test whose executable needs QtGui/QtQuick at run time (it only
# changes nothing but documents intent today).
function(parlevo_add_test name)
    cmake_parse_arguments(T "GUI" "LABEL;TIMEOUT" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
    if(NOT T_LABEL MATCHES "^(unit|integration|e2e|ui)$")
        message(FATAL_ERROR "parlevo_add_test(${name}): LABEL must be unit, integration, e2e or ui")
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE App parlevo_testsupport Qt6::Test ${T_LIBS})
    target_compile_definitions(${name} PRIVATE
        PARLEVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        PARLEVO_BINARY_DIR="${PROJECT_BINARY_DIR}")
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES
        LABELS ${T_LABEL}
        TIMEOUT ${T_TIMEOUT}
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;${T_ENVIRONMENT}")
endfunction()
