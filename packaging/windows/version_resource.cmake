# qrn_add_version_resource(<target> <version> <description>): gives a Windows executable a version
# resource made from <version> ("major.minor.patch"). Included by the application's build and by the
# launcher's (which is also cross-built as a project of its own, so this file stands alone).
set(QRN_VERSION_RC_TEMPLATE "${CMAKE_CURRENT_LIST_DIR}/version.rc.in")

function(qrn_add_version_resource target version description)
  string(REGEX MATCHALL "[0-9]+" parts "${version}")
  list(APPEND parts 0 0 0 0)
  list(SUBLIST parts 0 4 parts)
  string(REPLACE ";" "," QRN_RC_VERSION_COMMAS "${parts}")
  set(QRN_RC_VERSION "${version}")
  set(QRN_RC_DESCRIPTION "${description}")
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  set(QRN_RC_FILE_NAME "${name}.exe")
  set(rc "${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc")
  configure_file("${QRN_VERSION_RC_TEMPLATE}" "${rc}" @ONLY)
  target_sources(${target} PRIVATE "${rc}")
endfunction()
