# Run at build time: cmake -DSETTINGS_FILE=... -DTEMPLATE=... -DSCHEMA=... -DLUMEND=... -DOUT=... -P layout.cmake
# Reads each setting's installation default from the generated settings file (its "#NAME=value"
# lines) and makes, in OUT, what is installed where those defaults point: layout.cmake (the
# installed paths, for the install step), the supervisor program template with its placeholders
# filled for those paths, and the base network database made from the schema.
cmake_policy(VERSION 3.25)
foreach(required SETTINGS_FILE TEMPLATE SCHEMA LUMEND OUT)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "layout.cmake needs -D${required}=...")
  endif()
endforeach()

file(STRINGS "${SETTINGS_FILE}" lines REGEX "^#[A-Z0-9_]+=")
foreach(line IN LISTS lines)
  string(REGEX MATCH "^#([A-Z0-9_]+)=(.*)$" ignored "${line}")
  set(S_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
endforeach()
foreach(name TREL_NETWORK_DIR TREL_NETWORK_EXT BASE_NETWORK_FILE BASE_NETWORK_DIR BASE_SUPERVISOR_CONF_PATH
             TREL_LOG_PATH LUMEND_MANAGER_SCRIPT SWAGGER_PATH CACHED_DEVICE_DATA_DIR)
  if(NOT S_${name})
    message(FATAL_ERROR "${SETTINGS_FILE} gives no default of ${name}")
  endif()
endforeach()

file(MAKE_DIRECTORY "${OUT}")
get_filename_component(log_dir "${S_TREL_LOG_PATH}" DIRECTORY)
file(WRITE "${OUT}/layout.cmake.new"
  "# Made by packaging/layout.cmake from the settings' installation defaults.\n"
  "set(TREL_BASE_NETWORK_DIR \"${S_BASE_NETWORK_DIR}\")\n"
  "set(TREL_BASE_NETWORK_NAME \"${S_BASE_NETWORK_FILE}${S_TREL_NETWORK_EXT}\")\n"
  "set(TREL_BASE_SUPERVISOR_CONF_PATH \"${S_BASE_SUPERVISOR_CONF_PATH}\")\n"
  "set(TREL_LUMEND_MANAGER_SCRIPT \"${S_LUMEND_MANAGER_SCRIPT}\")\n"
  "set(TREL_SWAGGER_PATH \"${S_SWAGGER_PATH}\")\n"
  "set(TREL_WRITTEN_DIRS \"${S_TREL_NETWORK_DIR};${S_CACHED_DEVICE_DATA_DIR};${log_dir}\")\n")
file(RENAME "${OUT}/layout.cmake.new" "${OUT}/layout.cmake")

file(READ "${TEMPLATE}" text)
# A comment line that names the placeholders speaks of the source form: it is left out.
string(REGEX REPLACE "(^|\n);[^\n]*@[A-Z_]+@[^\n]*" "" text "${text}")
string(REPLACE "@LUMEND@" "${LUMEND}" text "${text}")
string(REPLACE "@NETWORK_DIR@" "${S_TREL_NETWORK_DIR}" text "${text}")
string(REPLACE "@LOG_PATH@" "${S_TREL_LOG_PATH}" text "${text}")
file(WRITE "${OUT}/lumend.conf.template" "${text}")

file(REMOVE "${OUT}/base_network.new")
execute_process(COMMAND sqlite3 "${OUT}/base_network.new" ".read ${SCHEMA}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "sqlite3 could not make the base network from ${SCHEMA}")
endif()
file(RENAME "${OUT}/base_network.new" "${OUT}/base_network")
