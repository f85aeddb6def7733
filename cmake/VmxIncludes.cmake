# vmx_folder_headers(<target> <folder>)
# Puts the headers of one source folder on the target's include path, as "<folder>/name.h",
# through a directory of the build tree that holds only that folder. Nothing puts the whole
# source tree on an include path, so a target reaches another folder's headers only by linking
# one of that folder's libraries, and an include against the direction of the calls fails to
# build. Libraries pass the folder on to what links them; executables keep it to themselves.
function(vmx_folder_headers target folder)
  set(root ${PROJECT_BINARY_DIR}/include/${folder})
  if(NOT EXISTS ${root}/${folder})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  elseif(type STREQUAL "EXECUTABLE")
    target_include_directories(${target} PRIVATE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()
