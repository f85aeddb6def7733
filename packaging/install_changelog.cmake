# Run by the install rules of each package (VMX_CHANGELOG_PACKAGE, the package's name;
# VMX_CHANGELOG_SOURCE, the changelog with the packager left open; VMX_CHANGELOG_WORK, a
# folder of the build tree): installs changelog.Debian.gz into the package's doc folder with
# the packager that cpack found. A plain `cmake --install` is no package and installs none.
if(NOT DEFINED ENV{VMX_CPACK_MAINTAINER})
  return()
endif()
set(VMX_PACKAGE_MAINTAINER "$ENV{VMX_CPACK_MAINTAINER}")
# A folder of this packing alone: two packings of one build tree at once (two test runs side by
# side) must not compress each other's file.
string(RANDOM LENGTH 12 run)
set(work "${VMX_CHANGELOG_WORK}/${run}")
file(MAKE_DIRECTORY "${work}")
configure_file("${VMX_CHANGELOG_SOURCE}" "${work}/changelog.Debian" @ONLY)
# -n leaves the time and name out of the gzip header, so the same sources make the same file.
execute_process(COMMAND gzip -9nf "${work}/changelog.Debian" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip could not compress ${work}/changelog.Debian")
endif()
file(INSTALL "${work}/changelog.Debian.gz"
     DESTINATION "${CMAKE_INSTALL_PREFIX}/share/doc/${VMX_CHANGELOG_PACKAGE}"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(REMOVE_RECURSE "${work}")
