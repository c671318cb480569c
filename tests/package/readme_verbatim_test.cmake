# SPDX-License-Identifier: MIT
# The README's code blocks are files under examples/readme/ that package.readme builds and runs;
# this test holds each block to its file, character for character. To change a snippet, edit the
# file and paste it into the block (or the other way round). The block is marked by the line
# right above its opening fence:
#
#   <!-- verbatim: examples/readme/monitor.cpp -->
#   ```cpp
#   ...the file's contents, exactly...
#   ```
#
# A file's license line (its first line, when that holds SPDX-License-Identifier) is not shown.
# Every cpp and cmake block must be marked like this; shell blocks may be, and a marked one is
# compared the same way.
#
# -D SOURCE_DIR=<the repository>
cmake_minimum_required(VERSION 3.25)

file(READ ${SOURCE_DIR}/README.md readme)
set(marker_start "<!-- verbatim: ")
set(fence "```")

# Every cpp or cmake block has a marker on the line before it. Semicolons are hidden first, so
# that the list of matches splits only between matches.
string(REPLACE ";" "<semicolon>" hidden "${readme}")
string(REGEX MATCHALL "[^\n]*\n```(cpp|cmake)\n" openings "${hidden}")
set(failures "")
foreach(opening IN LISTS openings)
  if(NOT opening MATCHES "^<!-- verbatim: [^ ]+ -->\n")
    string(REGEX REPLACE "\n.*" "" before "${opening}")
    string(REPLACE "<semicolon>" ";" before "${before}")
    string(APPEND failures "a code block without a verbatim marker (the line above it: '${before}')\n")
  endif()
endforeach()

# Each marked block against its file.
set(rest "${readme}")
set(count 0)
while(TRUE)
  string(FIND "${rest}" "${marker_start}" at)
  if(at EQUAL -1)
    break()
  endif()
  string(LENGTH "${marker_start}" skip)
  math(EXPR at "${at} + ${skip}")
  string(SUBSTRING "${rest}" ${at} -1 rest)
  string(FIND "${rest}" " -->\n" end)
  if(end EQUAL -1)
    string(APPEND failures "an unterminated verbatim marker\n")
    break()
  endif()
  string(SUBSTRING "${rest}" 0 ${end} path)
  math(EXPR end "${end} + 5")
  string(SUBSTRING "${rest}" ${end} -1 rest)
  # The opening fence and its language, then the block up to the closing fence.
  string(FIND "${rest}" "\n" eol)
  string(SUBSTRING "${rest}" 0 ${eol} opening)
  if(NOT opening MATCHES "^```[a-z]+$")
    string(APPEND failures "${path}: the marker is not followed by a code fence\n")
    continue()
  endif()
  math(EXPR eol "${eol} + 1")
  string(SUBSTRING "${rest}" ${eol} -1 rest)
  string(FIND "${rest}" "${fence}\n" close)
  if(close EQUAL -1)
    string(APPEND failures "${path}: the code block is not closed\n")
    break()
  endif()
  string(SUBSTRING "${rest}" 0 ${close} block)
  string(SUBSTRING "${rest}" ${close} -1 rest)

  math(EXPR count "${count} + 1")
  if(NOT EXISTS ${SOURCE_DIR}/${path})
    string(APPEND failures "${path}: shown in the README, but there is no such file\n")
    continue()
  endif()
  file(READ ${SOURCE_DIR}/${path} contents)
  string(REGEX REPLACE "^[^\n]*SPDX-License-Identifier:[^\n]*\n" "" contents "${contents}")
  if(NOT block STREQUAL contents)
    string(APPEND failures "${path}: the README's block differs from the file\n"
      "---- README:\n${block}---- file:\n${contents}----\n")
  endif()
endwhile()

# Every file there is shown, so nothing is built and run that the README no longer shows.
file(GLOB files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/examples/readme/*)
foreach(file IN LISTS files)
  string(FIND "${readme}" "${marker_start}${file} -->" shown)
  if(shown EQUAL -1)
    string(APPEND failures "${file}: not shown in the README\n")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "README code blocks out of step with examples/readme/:\n${failures}")
endif()
message(STATUS "${count} README code blocks match their files")
