# The SuperCollider headers the plug-ins compile against, as SuperCollider's
# plug-in projects find them:
#   -DSC_PATH=<SuperCollider source tree>  its include/plugin_interface,
#       include/common, include/server and common/ folders, and the server's
#       own reply-address header (server/scsynth/SC_ReplyImpl.hpp), so that
#       the reply address copied by commands is the server's very type;
#   otherwise the installed headers (<prefix>/include/SuperCollider/...),
#       and framework/ReplyAddress.hpp gives the layout known for the system.
# Sets SC_INCLUDE_DIRS (the folders whose headers are the server's),
# SC_NEUTRAL_HEADER_DIRS (those given stand-ins, see ServerVariants.cmake) and
# SC_REPLY_HEADER (the server's reply-address header, or empty).
set(SC_PATH "" CACHE PATH "SuperCollider source tree (empty: the installed SuperCollider headers)")
set(SC_REPLY_HEADER "")
if(SC_PATH)
  get_filename_component(_veltra_sc_path "${SC_PATH}" ABSOLUTE)
  if(NOT EXISTS "${_veltra_sc_path}/include/plugin_interface/SC_PlugIn.h")
    message(FATAL_ERROR "SC_PATH=${SC_PATH}: no include/plugin_interface/SC_PlugIn.h there (give the SuperCollider source tree)")
  endif()
  set(SC_NEUTRAL_HEADER_DIRS ${_veltra_sc_path}/include/plugin_interface ${_veltra_sc_path}/include/common
    ${_veltra_sc_path}/include/server)
  set(SC_INCLUDE_DIRS ${SC_NEUTRAL_HEADER_DIRS} ${_veltra_sc_path}/common)
  if(EXISTS "${_veltra_sc_path}/server/scsynth/SC_ReplyImpl.hpp")
    set(SC_REPLY_HEADER "${_veltra_sc_path}/server/scsynth/SC_ReplyImpl.hpp")
  else()
    message(WARNING "SC_PATH=${SC_PATH} has no server/scsynth/SC_ReplyImpl.hpp: using the reply-address layout known for this system")
  endif()
else()
  find_path(SC_PLUGIN_INTERFACE_DIR SC_PlugIn.h
    PATH_SUFFIXES SuperCollider/plugin_interface include/SuperCollider/plugin_interface
    PATHS /usr/include /usr/local/include /opt/homebrew/include
    DOC "The installed SuperCollider plug-in headers (or configure with -DSC_PATH=<SuperCollider source tree>)"
    REQUIRED)
  get_filename_component(_veltra_sc_include_root "${SC_PLUGIN_INTERFACE_DIR}" DIRECTORY)
  set(SC_NEUTRAL_HEADER_DIRS ${_veltra_sc_include_root}/plugin_interface ${_veltra_sc_include_root}/common
    ${_veltra_sc_include_root}/server)
  set(SC_INCLUDE_DIRS ${SC_NEUTRAL_HEADER_DIRS})
endif()
