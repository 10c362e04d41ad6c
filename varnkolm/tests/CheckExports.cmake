# cmake -DLIB=<path to libVarnKolm.so> -P CheckExports.cmake: fails unless the library defines
# exactly the ten entry points and ConnectPortA as dynamic symbols.
execute_process(COMMAND nm -D --defined-only "${LIB}" OUTPUT_VARIABLE Out RESULT_VARIABLE Rc)
if(NOT Rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REGEX MATCHALL "[^\n]+" Lines "${Out}")
set(Names)
foreach(Line ${Lines})
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" Name "${Line}")
  list(APPEND Names "${Name}")
endforeach()
list(SORT Names)
set(Want ADC_AcquireBegin ADC_AcquireEnd ADC_AcquireGetDataPtr ADC_GetRate ADC_Reset
    ADC_SetChScan ADC_SetRange ADC_SetRate ConnectA ConnectPortA Disconnect)
if(NOT "${Names}" STREQUAL "${Want}")
  message(FATAL_ERROR "libVarnKolm exports\n  ${Names}\nbut should export\n  ${Want}")
endif()
