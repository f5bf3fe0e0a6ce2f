# Builds the Debian package into a throwaway directory and has lintian, Debian's package checker, judge it: any
# error or warning fails. Also checks the control fields that carry the application's metadata.
# Run by ctest: cmake -DBUILD_DIR=... -DWORK_DIR=... -DVERSION=... -P check-package.cmake
foreach(var BUILD_DIR WORK_DIR VERSION)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "${var} is not set")
    endif()
endforeach()
find_program(LINTIAN lintian)
if(NOT LINTIAN)
    message(FATAL_ERROR "lintian is not installed (scripts/setup installs it)")
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(
    COMMAND cpack --config "${BUILD_DIR}/CPackConfig.cmake" -B "${WORK_DIR}"
    RESULT_VARIABLE status
    OUTPUT_VARIABLE out
    ERROR_VARIABLE out)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cpack failed (${status}):\n${out}")
endif()
file(GLOB packages "${WORK_DIR}/*.deb")
list(LENGTH packages count)
if(NOT count EQUAL 1)
    message(FATAL_ERROR "cpack made ${count} packages, not one: ${packages}\n${out}")
endif()

execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE arch OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(name "${packages}" NAME)
if(NOT name STREQUAL "velto-terminal-client_${VERSION}_${arch}.deb")
    message(FATAL_ERROR "the package is named ${name}")
endif()

# The package name and version are the application's; the extended description opens with the application's own
# description, wrapped to Debian's line length.
foreach(field Package Version Description)
    execute_process(COMMAND dpkg-deb --field "${packages}" ${field} OUTPUT_VARIABLE value RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "dpkg-deb cannot read the ${field} field of ${name}")
    endif()
    set(field_${field} "${value}")
endforeach()
string(STRIP "${field_Package}" field_Package)
string(STRIP "${field_Version}" field_Version)
string(REGEX REPLACE "\n " " " description "${field_Description}")
set(app_description
    "Velto's own Terminal Client -- a native SSH terminal backed by the local Velto Agent daemon")
if(NOT field_Package STREQUAL "velto-terminal-client" OR NOT field_Version STREQUAL "${VERSION}"
   OR NOT description MATCHES "^[^\n]+ ${app_description}\\.")
    message(FATAL_ERROR "control fields: Package ${field_Package}, Version ${field_Version}, "
                        "Description:\n${field_Description}")
endif()

# As root lintian asks to be told that this is meant.
set(as_root)
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(uid STREQUAL "0")
    set(as_root --allow-root)
endif()
execute_process(
    COMMAND "${LINTIAN}" ${as_root} --fail-on error,warning --display-info "${packages}"
    RESULT_VARIABLE status
    OUTPUT_VARIABLE out
    ERROR_VARIABLE out)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "lintian finds faults in ${name} (${status}):\n${out}")
endif()
message(STATUS "lintian:\n${out}")

file(REMOVE_RECURSE "${WORK_DIR}")
