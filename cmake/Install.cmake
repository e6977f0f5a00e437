# `cmake --install` lays the plug-ins out as one SuperCollider extension:
#   <prefix>/VeltraGraph/{plugins,Classes,HelpSource/{Classes,Guides},VERSION}
# plugins/ holds <Name>.so for scsynth and <Name>_supernova.so for supernova
# (.scx and _supernova.scx on macOS and Windows);
# VERSION the build identifier that the version command prints. Help files
# under a folder named Guides are guides, all others document classes.
set(VELTRA_INSTALL_ROOT "VeltraGraph")
file(GLOB _veltra_class_files CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/sclang/*.sc ${PROJECT_SOURCE_DIR}/plugins/*/*.sc)
file(GLOB_RECURSE _veltra_help_files CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/sclang/*.schelp ${PROJECT_SOURCE_DIR}/plugins/*.schelp)
set(_veltra_guide_files ${_veltra_help_files})
list(FILTER _veltra_guide_files INCLUDE REGEX "/Guides/[^/]*$")
list(FILTER _veltra_help_files EXCLUDE REGEX "/Guides/[^/]*$")
install(FILES ${_veltra_class_files} DESTINATION ${VELTRA_INSTALL_ROOT}/Classes)
install(FILES ${_veltra_help_files} DESTINATION ${VELTRA_INSTALL_ROOT}/HelpSource/Classes)
# Pictures the class pages show, beside them.
file(GLOB _veltra_help_pictures CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/sclang/*.png)
install(FILES ${_veltra_help_pictures} DESTINATION ${VELTRA_INSTALL_ROOT}/HelpSource/Classes)
if(_veltra_guide_files)
  install(FILES ${_veltra_guide_files} DESTINATION ${VELTRA_INSTALL_ROOT}/HelpSource/Guides)
endif()
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/VERSION CONTENT "${VELTRA_BUILD_ID}\n")
install(FILES ${PROJECT_BINARY_DIR}/generated/VERSION DESTINATION ${VELTRA_INSTALL_ROOT})
