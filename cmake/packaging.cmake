# Installing and packaging the node.
#
#   cmake --install build --prefix /opt/vantor      the files below, under a prefix
#   make package                                    a .deb built by CPack
#
# bin/vantor-node                               the node
# share/vantor-node/vantor-node.env             every setting, commented; secrets empty
# share/vantor-node/vantor-node.service         the systemd unit
# lib/systemd/system/vantor-node.service        the same unit where systemd looks for it
# share/doc/vantor-node/README.md               how to run it
# share/doc/vantor-node/copyright               the copyright and terms (DEP-5)

include(GNUInstallDirs)

install(TARGETS vantor-node RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/vantor-node.env
              ${CMAKE_SOURCE_DIR}/packaging/vantor-node.service
        DESTINATION ${CMAKE_INSTALL_DATADIR}/vantor-node)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/vantor-node.service
        DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vantor-node)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantor-node)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "vantor-node developers <nodes@vantor.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "worker node of a distributed language-model inference market")
set(CPACK_PACKAGE_DESCRIPTION
    "Takes inference tasks from a task engine over one gRPC stream it opens itself, runs them on \
Ollama, vLLM, OpenAI-compatible providers, OpenRouter or Zelvo, and streams the answers back.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The debugging symbols stay in the build tree.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The shared libraries the binary links decide the dependencies, and the
# system's certificate authorities are needed besides: the node speaks TLS to
# the engine and to hosted back-ends and trusts them by default. CPack adds
# this list to what dpkg-shlibdeps finds. deb-systemd-helper, which the
# maintainer scripts call, is in init-system-helpers, an essential package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/postinst
    ${CMAKE_SOURCE_DIR}/packaging/prerm
    ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
include(CPack)
