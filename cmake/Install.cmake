# `cmake --install` lays the plug-ins out as one SuperCollider extension:
#   <prefix>/VeltraGraph/{plugins,Classes,HelpSource/Classes,HelpSource/Guides}
set(VELTRA_INSTALL_ROOT "VeltraGraph")
file(GLOB _veltra_class_files CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/sclang/*.sc ${PROJECT_SOURCE_DIR}/plugins/*/*.sc)
file(GLOB _veltra_help_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/plugins/*/*.schelp
  ${PROJECT_SOURCE_DIR}/sclang/*.schelp)
file(GLOB _veltra_guide_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/sclang/Guides/*.schelp)
install(FILES ${_veltra_class_files} DESTINATION ${VELTRA_INSTALL_ROOT}/Classes)
install(FILES ${_veltra_help_files} DESTINATION ${VELTRA_INSTALL_ROOT}/HelpSource/Classes)
install(FILES ${_veltra_guide_files} DESTINATION ${VELTRA_INSTALL_ROOT}/HelpSource/Guides)
