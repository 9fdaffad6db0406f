# vortel_add_onefile_executable(<target>
#     OUTPUT <file.exe>
#     APP_DIR <folder> MAIN <name> | PAYLOAD <file>
#     [TEMPLATE <template>] [ICON <file.ico>] [LEVEL <n>] [THREADS <n>]
#     [APP_NAME <name>] [ARGS <text>...] [ENV <NAME=VALUE>...]
#     [VERSION_INFO <KEY=VALUE>...] [CACHE_OVERRIDE all|machine|none]
#     [CHECK_FILES listing|content] [PROGRESS] [ERROR_DIALOG]
#     [CONSOLE | GUI] [NO_VERIFY] [SKIP_SPECIAL] [DEPENDS <files or targets>...])
#
# Adds a target that builds a single-file executable with `vortel-pack build`
# from an application folder or a payload file. List in DEPENDS the targets
# that make the folder's contents (a staging step), so they run first. The
# packer runs on every build, after them, and keeps a stamp of what it read
# (--stamp): when no file of the folder changed, and none was added or
# removed, it compresses nothing and leaves the executable untouched; when
# one did, it builds the executable in that same build. An executable that
# comes out byte for byte the same keeps its time, so that nothing after it
# rebuilds either (Ninja re-reads it; Makefiles compare times).
# ARGS are the program's fixed arguments (--arg each) and ENV its
# variables (--env each), with placeholders such as {UNPACKED_DIR};
# VERSION_INFO gives --version-info settings. Every keyword ends the list
# before it, and a word that reads as a keyword but is none (upper case
# letters and "_" only) is refused at configure time, as a misspelt one
# would otherwise pass as a value.
#
# The packer is the cache variable VORTEL_PACK: found on the PATH (or beside
# this file, in an installed tree) when not set; configuring fails with a
# clear message when there is none.
if(NOT VORTEL_PACK)
  find_program(VORTEL_PACK NAMES vortel-pack
    HINTS "${CMAKE_CURRENT_LIST_DIR}/../../../bin" "${CMAKE_CURRENT_LIST_DIR}/../../bin"
    DOC "vortel-pack, the packer that builds single-file executables")
endif()

function(vortel_add_onefile_executable target)
  set(flags CONSOLE GUI NO_VERIFY SKIP_SPECIAL PROGRESS ERROR_DIALOG)
  set(values OUTPUT APP_DIR MAIN PAYLOAD TEMPLATE ICON LEVEL THREADS APP_NAME CACHE_OVERRIDE CHECK_FILES)
  set(lists DEPENDS ARGS ENV VERSION_INFO)
  cmake_parse_arguments(ARG "${flags}" "${values}" "${lists}" ${ARGN})
  set(where "vortel_add_onefile_executable(${target})")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "${where}: unknown arguments: ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  foreach(list IN LISTS lists)
    foreach(value IN LISTS ARG_${list})
      if(value MATCHES "^[A-Z][A-Z_]+$" AND NOT TARGET "${value}")
        message(FATAL_ERROR "${where}: ${value} in ${list} is no keyword of this function; "
                            "keywords: ${flags};${values};${lists}")
      endif()
    endforeach()
  endforeach()
  if(NOT VORTEL_PACK OR NOT EXISTS "${VORTEL_PACK}")
    message(FATAL_ERROR "${where}: vortel-pack not found; put it on the PATH or set VORTEL_PACK to its path")
  endif()
  if(NOT ARG_OUTPUT)
    message(FATAL_ERROR "${where}: OUTPUT is required")
  endif()
  if(ARG_CONSOLE AND ARG_GUI)
    message(FATAL_ERROR "${where}: CONSOLE and GUI exclude each other")
  endif()
  get_filename_component(output "${ARG_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${target}.onefile.stamp")
  set(args build --output "${output}" --stamp "${stamp}" --quiet)
  if(ARG_APP_DIR AND ARG_MAIN)
    get_filename_component(app_dir "${ARG_APP_DIR}" ABSOLUTE)
    list(APPEND args "${app_dir}" --main "${ARG_MAIN}")
  elseif(ARG_PAYLOAD AND NOT ARG_APP_DIR AND NOT ARG_MAIN)
    get_filename_component(payload "${ARG_PAYLOAD}" ABSOLUTE)
    list(APPEND args --payload "${payload}")
    list(APPEND ARG_DEPENDS "${payload}")
  else()
    message(FATAL_ERROR "${where}: give APP_DIR with MAIN, or PAYLOAD")
  endif()
  if(DEFINED ARG_TEMPLATE)
    list(APPEND args --template "${ARG_TEMPLATE}")
  endif()
  if(ARG_ICON)
    get_filename_component(icon "${ARG_ICON}" ABSOLUTE)
    list(APPEND args --icon "${icon}")
    list(APPEND ARG_DEPENDS "${icon}")
  endif()
  if(ARG_APP_NAME)
    list(APPEND args --app-name "${ARG_APP_NAME}")
  endif()
  foreach(arg IN LISTS ARG_ARGS)
    list(APPEND args --arg "${arg}")
  endforeach()
  foreach(variable IN LISTS ARG_ENV)
    list(APPEND args --env "${variable}")
  endforeach()
  foreach(setting IN LISTS ARG_VERSION_INFO)
    list(APPEND args --version-info "${setting}")
  endforeach()
  foreach(option LEVEL THREADS CACHE_OVERRIDE CHECK_FILES)
    if(ARG_${option})
      string(TOLOWER "${option}" name)
      string(REPLACE "_" "-" name "${name}")
      list(APPEND args --${name} "${ARG_${option}}")
    endif()
  endforeach()
  foreach(flag CONSOLE GUI NO_VERIFY SKIP_SPECIAL PROGRESS ERROR_DIALOG)
    if(ARG_${flag})
      string(TOLOWER "${flag}" name)
      string(REPLACE "_" "-" name "${name}")
      list(APPEND args --${name})
    endif()
  endforeach()
  # A name no file ever has makes the command run on every build; the
  # executable is its by-product, which Ninja checks again afterwards.
  set(always "${CMAKE_CURRENT_BINARY_DIR}/${target}.onefile.always")
  set_source_files_properties("${always}" PROPERTIES SYMBOLIC TRUE)
  add_custom_command(OUTPUT "${always}"
    BYPRODUCTS "${output}"
    COMMAND "${VORTEL_PACK}" ${args}
    DEPENDS ${ARG_DEPENDS} "${VORTEL_PACK}"
    COMMENT "Checking single-file executable ${output}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${always}")
endfunction()
