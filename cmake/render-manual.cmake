# Renders the manual page for Windows, which has no man: HTML, and plain text
# with CR LF line ends and no overstrike, both from the roff source.
#
# cmake -DMANDOC=mandoc -DPAGE=docs/zeltar.1 -DHTML=out.html -DTEXT=out.txt -P render-manual.cmake
foreach(variable MANDOC PAGE HTML TEXT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "render-manual.cmake needs -D${variable}=...")
  endif()
endforeach()

execute_process(COMMAND ${MANDOC} -T html ${PAGE} OUTPUT_VARIABLE html RESULT_VARIABLE code)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "mandoc -T html ${PAGE} failed: ${code}")
endif()
file(WRITE ${HTML} "${html}")

execute_process(COMMAND ${MANDOC} -T ascii ${PAGE} OUTPUT_VARIABLE text RESULT_VARIABLE code)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "mandoc -T ascii ${PAGE} failed: ${code}")
endif()
# Bold and underline are a character, a backspace and the letter again.
string(ASCII 8 backspace)
string(REGEX REPLACE "[^\n]${backspace}" "" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${TEXT} "${text}")
