# Read by ctest before it lists or runs any test of a Windows build: makes sure that a wineserver is
# running for the Wine prefix (WINEPREFIX, else ~/.wine) and that the prefix is set up, both with
# their standard streams on /dev/null. Otherwise the first test program would create the prefix and
# start the server and Wine's system processes itself; they would inherit its output pipes, and
# ctest would wait for those to close long after the program ended. A server that is running already
# (the CI script starts one) is used as it is; one started here exits by itself once no program has
# used it for 30 seconds.
find_program(MEMORY_WINE wine)
find_program(MEMORY_WINESERVER wineserver)
if(NOT MEMORY_WINE OR NOT MEMORY_WINESERVER)
  message(WARNING "wine or wineserver not found: the Windows tests cannot run")
  return()
endif()
if(DEFINED ENV{WINEPREFIX})
  set(memory_wine_prefix "$ENV{WINEPREFIX}")
else()
  set(memory_wine_prefix "$ENV{HOME}/.wine")
endif()
file(MAKE_DIRECTORY "${memory_wine_prefix}") # the server needs the directory to exist

# Exit status 0: a new server, which has detached itself; 2: one was running already.
execute_process(COMMAND ${MEMORY_WINESERVER} -p30
  INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
# Creates or updates the prefix the first time (several seconds) and starts the system processes.
execute_process(COMMAND ${MEMORY_WINE} cmd /c exit
  INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null TIMEOUT 300)
