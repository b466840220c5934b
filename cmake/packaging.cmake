# What `cmake --install` puts under the prefix, and the Debian package CPack builds from it.
# Only the product is installed: the executable, its manual page and the README.
include(GNUInstallDirs)

# The manual page names the release, so the build fills it in from project().
configure_file(${PROJECT_SOURCE_DIR}/doc/reviewer.1.in ${PROJECT_BINARY_DIR}/reviewer.1 @ONLY)

# Folders made by the install get the usual mode whatever the umask, so the package's do too.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(TARGETS reviewer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_BINARY_DIR}/reviewer.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(REVIEWER_DEB_MAINTAINER "reviewer maintainers <maintainers@reviewer.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "code reviewer driven by a large language model")
# Lines of the long description stay under 80 columns, as Debian asks.
set(CPACK_PACKAGE_DESCRIPTION
    "reviewer walks a folder and sends every C, C++, C#, PHP and Lua source, with
an expert system prompt for its language, to an OpenAI-compatible
chat-completions endpoint. Each review is cached under digests of the file and
the prompt, so an unchanged file is never paid for twice, and the reviews are
written as one JSON report or uploaded.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # reviewer_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${REVIEWER_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: computed from the executable's shared libraries by dpkg-shlibdeps (dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
