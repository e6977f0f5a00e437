# Installed like a SuperCollider extension, by default into the Extensions
# folder of whoever installs, found when installing rather than when
# configuring:
#   Linux    $XDG_DATA_HOME/SuperCollider/Extensions, else
#            ~/.local/share/SuperCollider/Extensions;
#   macOS    ~/Library/Application Support/SuperCollider/Extensions;
#   Windows  %LOCALAPPDATA%/SuperCollider/Extensions.
# `cmake --install <build> --prefix <dir>` or a CMAKE_INSTALL_PREFIX given
# when configuring wins.
#
# The configured prefix is then a placeholder that the first install rule
# replaces. A tree configured earlier with the configuring user's folder
# written in gets the placeholder too.
set(VELTRA_DEFERRED_PREFIX "${PROJECT_BINARY_DIR}/user-extensions-folder")
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT
   OR CMAKE_INSTALL_PREFIX STREQUAL "$ENV{HOME}/.local/share/SuperCollider/Extensions")
  set(CMAKE_INSTALL_PREFIX "${VELTRA_DEFERRED_PREFIX}" CACHE PATH
    "Install prefix (default: the installing user's SuperCollider Extensions folder)" FORCE)
endif()
if(WIN32)
  set(_veltra_user_prefix_code "
    if(NOT \"\$ENV{LOCALAPPDATA}\" STREQUAL \"\")
      file(TO_CMAKE_PATH \"\$ENV{LOCALAPPDATA}/SuperCollider/Extensions\" CMAKE_INSTALL_PREFIX)
    else()
      message(FATAL_ERROR \"LOCALAPPDATA is not set: give the folder with --prefix\")
    endif()")
elseif(APPLE)
  set(_veltra_user_prefix_code "
    if(NOT \"\$ENV{HOME}\" STREQUAL \"\")
      set(CMAKE_INSTALL_PREFIX \"\$ENV{HOME}/Library/Application Support/SuperCollider/Extensions\")
    else()
      message(FATAL_ERROR \"HOME is not set: give the folder with --prefix\")
    endif()")
else()
  set(_veltra_user_prefix_code "
    if(NOT \"\$ENV{XDG_DATA_HOME}\" STREQUAL \"\")
      set(CMAKE_INSTALL_PREFIX \"\$ENV{XDG_DATA_HOME}/SuperCollider/Extensions\")
    elseif(NOT \"\$ENV{HOME}\" STREQUAL \"\")
      set(CMAKE_INSTALL_PREFIX \"\$ENV{HOME}/.local/share/SuperCollider/Extensions\")
    else()
      message(FATAL_ERROR \"Neither HOME nor XDG_DATA_HOME is set: give the folder with --prefix\")
    endif()")
endif()
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"${VELTRA_DEFERRED_PREFIX}\")${_veltra_user_prefix_code}
  endif()
")
