# The Windows installer (CPack NSIS): included by packaging/CMakeLists.txt before CPack, and by the
# windows_recipe test's small project, which makes an installer from stand-in files when makensis is
# present. The installation tree it packs is the application root: launcher.exe at the top, the
# application under "QRN resources".
set(CPACK_GENERATOR NSIS)
set(CPACK_PACKAGE_INSTALL_DIRECTORY Quorrin)
# The application writes its settings, logs and results inside its own folders, so it is
# installed per user, where the user may write, not under Program Files.
set(CPACK_NSIS_INSTALL_ROOT "$LOCALAPPDATA\\\\Programs")
set(CPACK_NSIS_DEFINES "RequestExecutionLevel user")
set(CPACK_NSIS_DISPLAY_NAME Quorrin)
set(CPACK_NSIS_PACKAGE_NAME Quorrin)
set(CPACK_NSIS_INSTALLED_ICON_NAME launcher.exe)
set(CPACK_NSIS_MUI_FINISHPAGE_RUN launcher.exe)
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
# The Start menu entry starts the launcher in the installation root.
set(CPACK_PACKAGE_EXECUTABLES "launcher;Quorrin")
set(CPACK_NSIS_EXECUTABLES_DIRECTORY .)
