# find_package(VortelOnefile) in an installed tree: the packer installed
# beside this file's tree (bin/vortel-pack) and vortel_add_onefile_executable.
get_filename_component(_vortel_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT VORTEL_PACK)
  find_program(VORTEL_PACK NAMES vortel-pack HINTS "${_vortel_prefix}/bin" NO_DEFAULT_PATH)
endif()
include("${CMAKE_CURRENT_LIST_DIR}/VortelOnefile.cmake")
set(VortelOnefile_FOUND TRUE)
