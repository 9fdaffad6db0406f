# vortel_add_onefile_executable(<target>
#     OUTPUT <file.exe>
#     APP_DIR <folder> MAIN <name> | PAYLOAD <file>
#     [TEMPLATE <template>] [LEVEL <n>] [DEPENDS <files or targets>...]
#     [CONSOLE] [PACK <vortel-pack>])
#
# Adds a target that builds a single-file executable with `vortel-pack build`
# from an application folder or a payload file. PACK defaults to
# VORTEL_HOST_PACK (a Linux vortel-pack, which needs nothing else). List in DEPENDS what the folder's contents come from, so a
# changed application rebuilds the executable.
set(VORTEL_HOST_PACK "${CMAKE_SOURCE_DIR}/build/native/vortel-pack" CACHE FILEPATH "Linux vortel-pack used at build time")

function(vortel_add_onefile_executable target)
  cmake_parse_arguments(ARG "CONSOLE" "OUTPUT;APP_DIR;MAIN;PAYLOAD;TEMPLATE;LEVEL;PACK" "DEPENDS" ${ARGN})
  if(NOT ARG_OUTPUT)
    message(FATAL_ERROR "vortel_add_onefile_executable(${target}): OUTPUT is required")
  endif()
  if(NOT ARG_PACK)
    set(ARG_PACK ${VORTEL_HOST_PACK})
  endif()
  set(args build --output ${ARG_OUTPUT})
  if(ARG_APP_DIR AND ARG_MAIN)
    list(APPEND args ${ARG_APP_DIR} --main ${ARG_MAIN})
  elseif(ARG_PAYLOAD)
    list(APPEND args --payload ${ARG_PAYLOAD})
    list(APPEND ARG_DEPENDS ${ARG_PAYLOAD})
  else()
    message(FATAL_ERROR "vortel_add_onefile_executable(${target}): give APP_DIR with MAIN, or PAYLOAD")
  endif()
  if(DEFINED ARG_TEMPLATE)
    list(APPEND args --template ${ARG_TEMPLATE})
  endif()
  if(ARG_LEVEL)
    list(APPEND args --level ${ARG_LEVEL})
  endif()
  if(ARG_CONSOLE)
    list(APPEND args --console)
  endif()
  get_filename_component(output_dir ${ARG_OUTPUT} DIRECTORY)
  add_custom_command(OUTPUT ${ARG_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${output_dir}
    COMMAND ${ARG_PACK} ${args}
    DEPENDS ${ARG_DEPENDS}
    COMMENT "Building single-file executable ${ARG_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${ARG_OUTPUT})
endfunction()
