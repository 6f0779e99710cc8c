# Compiler flags for this project's own targets only: imported targets and anything pulled in from
# outside keep their own.

add_library(em_warnings INTERFACE)
target_compile_options(em_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow)

add_library(em_sanitizers INTERFACE)
if(EM_SANITIZE)
  target_compile_options(em_sanitizers INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(em_sanitizers INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
if(EM_TSAN)
  if(EM_SANITIZE)
    message(FATAL_ERROR "EM_TSAN and EM_SANITIZE cannot be combined: build them in two trees")
  endif()
  target_compile_options(em_sanitizers INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(em_sanitizers INTERFACE -fsanitize=thread)
endif()

# Links em_warnings and em_sanitizers into every compiled target defined in the given (added)
# source directories, so that a target added there later cannot miss them.
function(em_flags_on_targets)
  foreach(dir IN LISTS ARGN)
    get_property(targets DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|MODULE_LIBRARY)$")
        target_link_libraries(${target} PRIVATE em_warnings em_sanitizers)
      endif()
    endforeach()
  endforeach()
endfunction()
