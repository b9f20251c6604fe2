# One check of the cross-built agent under the emulator (tests/cross/CMakeLists.txt):
#   CHECK=version        `zel-agent --version` prints VERSION and creates nothing
#   CHECK=static_report  `zel-agent --print-report static` prints the static report as JSON, with
#                        the ARM architecture the platform knows
# The agent runs in WORK, emptied first, with its settings, store, log and runtime folder there.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(ENV{HOME} ${WORK})
set(ENV{CONFIG_FILE} ${WORK}/config.yml)
set(ENV{ZELA_STORAGE_FILE} ${WORK}/storage.db)
set(ENV{ZELA_LOG_FILE} ${WORK}/zela.log)
set(ENV{ZELA_RUNTIME_DIR} ${WORK}/runtime)

if(CHECK STREQUAL "version")
  set(args --version)
elseif(CHECK STREQUAL "static_report")
  set(args --print-report static)
else()
  message(FATAL_ERROR "unknown check '${CHECK}'")
endif()
execute_process(COMMAND ${EMULATOR} ${AGENT} ${args}
                WORKING_DIRECTORY ${WORK}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err
                TIMEOUT 100)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "zel-agent ${args}: exit ${status}\n${out}\n${err}")
endif()

if(CHECK STREQUAL "version")
  if(NOT out STREQUAL "${VERSION}\n")
    message(FATAL_ERROR "zel-agent --version printed '${out}', expected '${VERSION}'")
  endif()
  file(GLOB made ${WORK}/*)
  if(made)
    message(FATAL_ERROR "zel-agent --version created ${made}")
  endif()
else()
  string(JSON os_arch ERROR_VARIABLE error GET "${out}" request_data os_arch)
  if(error)
    message(FATAL_ERROR "no request_data.os_arch in the static report: ${error}\n${out}")
  endif()
  if(NOT os_arch STREQUAL "arm64")
    message(FATAL_ERROR "os_arch is '${os_arch}', expected arm64\n${out}")
  endif()
  string(JSON os_type GET "${out}" request_data os_type)
  if(NOT os_type STREQUAL "Linux")
    message(FATAL_ERROR "os_type is '${os_type}', expected Linux")
  endif()
endif()
message(STATUS "zel-agent ${args}: ${out}")
