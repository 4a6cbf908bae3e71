# What `cmake --install` puts under its prefix, in two components:
#   python       the importable tree, the same as the wheel's (tools/build_backend):
#                VP_INSTALL_PYTHONDIR/{videoplayer/, _videoplayer.so, vell.so, quaxel.so,
#                ovra2.so, waveout.so, videoplayer.libs/, NAME-stubs/}
#   development  a CMake package config for an engine that embeds the interpreter
#                and imports the module (lib/cmake/videoplayer/)
# The modules find the engine libraries beside them through an $ORIGIN RPATH,
# so the tree works wherever it is copied: a prefix, a virtual environment,
# a wheel unpacked anywhere.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VP_INSTALL_PYTHONDIR "lib/python${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}/site-packages"
    CACHE STRING "where the Python tree goes, relative to the install prefix")
set(VP_LIBS_DIR videoplayer.libs)  # the engine libraries, beside the modules

set(vp_installed_modules videoplayer_pymodule vell_pymodule quaxel_pymodule ovra2_python waveout_python)
set(vp_installed_libraries vell vellpy hostaudio ovra2 waveout)
foreach(target ${vp_installed_modules})
  if(TARGET ${target})
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${VP_LIBS_DIR}")
    install(TARGETS ${target} LIBRARY DESTINATION ${VP_INSTALL_PYTHONDIR} COMPONENT python)
  endif()
endforeach()
foreach(target ${vp_installed_libraries})
  if(TARGET ${target})
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
    install(TARGETS ${target} LIBRARY DESTINATION ${VP_INSTALL_PYTHONDIR}/${VP_LIBS_DIR} COMPONENT python)
  endif()
endforeach()

# The package from its sources (the build's copy also holds byte code).
file(GLOB_RECURSE vp_package_files RELATIVE ${CMAKE_SOURCE_DIR}/python
     ${CMAKE_SOURCE_DIR}/python/videoplayer/*.py ${CMAKE_SOURCE_DIR}/python/videoplayer/py.typed)
foreach(file ${vp_package_files})
  get_filename_component(dir ${file} DIRECTORY)
  install(FILES ${CMAKE_SOURCE_DIR}/python/${file} DESTINATION ${VP_INSTALL_PYTHONDIR}/${dir} COMPONENT python)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/tests/data/sample.webm DESTINATION ${VP_INSTALL_PYTHONDIR}/videoplayer/play
        COMPONENT python)
# The engine modules' stubs, as stub-only packages: a type checker takes
# NAME-stubs/ for the module NAME that is one file (an extension) of its own.
file(GLOB vp_stub_files ${CMAKE_SOURCE_DIR}/python/stubs/*.pyi)
foreach(stub ${vp_stub_files})
  get_filename_component(name ${stub} NAME_WE)
  install(FILES ${stub} DESTINATION ${VP_INSTALL_PYTHONDIR}/${name}-stubs RENAME __init__.pyi COMPONENT python)
endforeach()

# The package config: the module as an imported target and the folder to
# put on the embedded interpreter's sys.path. There are no public headers:
# the engine reaches the module through the interpreter (`import _videoplayer`).
set(VP_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/videoplayer)
file(RELATIVE_PATH vp_python_from_config ${CMAKE_INSTALL_PREFIX}/${VP_CMAKE_DIR}
     ${CMAKE_INSTALL_PREFIX}/${VP_INSTALL_PYTHONDIR})
configure_file(${CMAKE_SOURCE_DIR}/cmake/videoplayerConfig.cmake.in
               ${CMAKE_BINARY_DIR}/cmake/videoplayerConfig.cmake @ONLY)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/videoplayerConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/cmake/videoplayerConfig.cmake ${CMAKE_BINARY_DIR}/cmake/videoplayerConfigVersion.cmake
        DESTINATION ${VP_CMAKE_DIR} COMPONENT development)
