# The layering rule of the tree: a foundation package (pkg_*) never links a program's package
# (exe_*), directly or through another target. At configure time the link edges of every
# package are written to a file; the test run checks them with CheckLayers.cmake, so a new arrow
# fails the tests rather than only the reader's eye.

# Writes "<target> <dependency>" lines for every target that qorsa_package made.
function(qorsa_write_link_edges file)
  get_property(targets GLOBAL PROPERTY QORSA_PACKAGES)
  set(lines "")
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    set(deps "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(own ${t} LINK_LIBRARIES)
      if(own)
        list(APPEND deps ${own})
      endif()
    endif()
    get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
    if(iface)
      list(APPEND deps ${iface})
    endif()
    list(REMOVE_DUPLICATES deps)
    foreach(d ${deps})
      # $<LINK_ONLY:x> and similar wrappers still link x.
      string(REGEX REPLACE "^\\$<[A-Z_]+:(.*)>$" "\\1" d "${d}")
      if(TARGET "${d}")
        string(APPEND lines "${t} ${d}\n")
      endif()
    endforeach()
  endforeach()
  file(WRITE "${file}" "${lines}")
endfunction()
