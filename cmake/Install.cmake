# `cmake --install` lays the plug-ins out as one SuperCollider extension:
#   <prefix>/VeltraGraph/{plugins,Classes,HelpSource/Classes}
set(VELTRA_INSTALL_ROOT "VeltraGraph")
file(GLOB _veltra_class_files CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/sclang/*.sc ${PROJECT_SOURCE_DIR}/plugins/*/*.sc)
file(GLOB _veltra_help_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/plugins/*/*.schelp)
install(FILES ${_veltra_class_files} DESTINATION ${VELTRA_INSTALL_ROOT}/Classes)
install(FILES ${_veltra_help_files} DESTINATION ${VELTRA_INSTALL_ROOT}/HelpSource/Classes)
