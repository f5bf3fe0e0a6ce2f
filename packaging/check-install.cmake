# Installs the "client" component into a throwaway prefix and checks that exactly the desktop program lands there:
# the executable, its menu entry, its two icons, its manual page and the package's copyright file and changelog, and
# nothing else (no development stand-in, no test program).
# Run by ctest: cmake -DBUILD_DIR=... -DPREFIX=... -DVERSION=... -DXTERM_LICENSE=... [-DDESKTOP_FILE_VALIDATE=...]
#                     -P check-install.cmake
foreach(var BUILD_DIR PREFIX VERSION XTERM_LICENSE)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "${var} is not set")
    endif()
endforeach()

file(REMOVE_RECURSE "${PREFIX}")
execute_process(
    COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}" --component client
    RESULT_VARIABLE status
    OUTPUT_VARIABLE out
    ERROR_VARIABLE out)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install failed (${status}):\n${out}")
endif()

file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${PREFIX}" "${PREFIX}/*")
list(SORT installed)
set(expected
    bin/velto-terminal-client
    share/applications/io.velto.terminal-client.desktop
    share/doc/velto-terminal-client/changelog.gz
    share/doc/velto-terminal-client/copyright
    share/icons/hicolor/128x128/apps/velto-terminal-client.png
    share/icons/hicolor/32x32/apps/velto-terminal-client.png
    share/man/man1/velto-terminal-client.1.gz)
if(NOT installed STREQUAL expected)
    message(FATAL_ERROR "installed files differ:\n  got:      ${installed}\n  expected: ${expected}")
endif()

execute_process(COMMAND test -x "${PREFIX}/bin/velto-terminal-client" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "bin/velto-terminal-client is not executable")
endif()

# Each icon is the PNG of its own size: the width and height stand at bytes 16 to 23 of the header.
foreach(size 32 128)
    set(icon "${PREFIX}/share/icons/hicolor/${size}x${size}/apps/velto-terminal-client.png")
    file(READ "${icon}" header LIMIT 24 HEX)
    math(EXPR hex_size "${size}" OUTPUT_FORMAT HEXADECIMAL)
    string(SUBSTRING "${hex_size}" 2 -1 digits)
    string(LENGTH "${digits}" length)
    math(EXPR pad "8 - ${length}")
    string(REPEAT "0" ${pad} zeros)
    set(dimension "${zeros}${digits}")
    string(TOLOWER "89504e470d0a1a0a0000000d49484452${dimension}${dimension}" wanted)
    if(NOT header STREQUAL wanted)
        message(FATAL_ERROR "${icon} is not a ${size} x ${size} PNG (header ${header})")
    endif()
endforeach()

# The keys a desktop needs to list, start and draw the program.
set(entry "${PREFIX}/share/applications/io.velto.terminal-client.desktop")
file(STRINGS "${entry}" lines)
foreach(line
        "[Desktop Entry]"
        "Type=Application"
        "Name=Velto Terminal"
        "Exec=velto-terminal-client"
        "Icon=velto-terminal-client"
        "Terminal=false"
        "Categories=Network;RemoteAccess;TerminalEmulator;"
        "StartupWMClass=io.velto.terminal-client")
    list(FIND lines "${line}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "${entry} lacks the line: ${line}")
    endif()
endforeach()

if(DESKTOP_FILE_VALIDATE)
    execute_process(COMMAND "${DESKTOP_FILE_VALIDATE}" "${entry}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "desktop-file-validate rejects the entry:\n${out}")
    endif()
endif()

# The copyright file is in Debian's machine-readable format and carries xterm.js's licence word for word: each
# copyright holder in the Copyright field and each line of the notice in the licence text.
set(copyright "${PREFIX}/share/doc/velto-terminal-client/copyright")
file(STRINGS "${copyright}" copyright_lines)
list(GET copyright_lines 0 first)
if(NOT first STREQUAL "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
    message(FATAL_ERROR "${copyright} does not open with the copyright format's header: ${first}")
endif()
file(STRINGS "${XTERM_LICENSE}" license_lines)
foreach(line IN LISTS license_lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "")
        continue()
    endif()
    set(found FALSE)
    if(line MATCHES "^Copyright \\(c\\) ([0-9-]+), (.+)$")
        set(wanted "${CMAKE_MATCH_1} ${CMAKE_MATCH_2}")
        foreach(copyright_line IN LISTS copyright_lines)
            if(copyright_line STREQUAL "Copyright: ${wanted}" OR copyright_line STREQUAL " ${wanted}")
                set(found TRUE)
            endif()
        endforeach()
    else()
        set(wanted " ${line}")
        list(FIND copyright_lines "${wanted}" at)
        if(NOT at EQUAL -1)
            set(found TRUE)
        endif()
    endif()
    if(NOT found)
        message(FATAL_ERROR "${copyright} lacks xterm.js's licence line: ${wanted}")
    endif()
endforeach()

# The changelog and the manual page are gzip files, the changelog's entry is this version's, and nothing is left of
# the placeholders that the build fills in.
set(changelog "${PREFIX}/share/doc/velto-terminal-client/changelog.gz")
set(manual "${PREFIX}/share/man/man1/velto-terminal-client.1.gz")
foreach(doc changelog manual)
    execute_process(COMMAND gzip -dc "${${doc}}" RESULT_VARIABLE status OUTPUT_VARIABLE ${doc}_text ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${${doc}} is not a gzip file: ${err}")
    endif()
endforeach()
file(READ "${copyright}" copyright_text)
foreach(doc changelog manual copyright)
    if(${doc}_text MATCHES "@[A-Z_]+@")
        message(FATAL_ERROR "${${doc}} still holds the placeholder ${CMAKE_MATCH_0}")
    endif()
endforeach()
if(NOT changelog_text MATCHES "^velto-terminal-client \\(${VERSION}\\) ")
    message(FATAL_ERROR "the changelog's entry is not for ${VERSION}")
endif()

file(REMOVE_RECURSE "${PREFIX}")
