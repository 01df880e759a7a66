# The updater fetches over HTTPS with libcurl, verifies signatures with libsodium and reads
# update packages with libarchive.
pkg_check_modules(MORVEX_UPDATER_DEPS REQUIRED IMPORTED_TARGET libcurl libsodium libarchive)
target_link_libraries(morvex_host PRIVATE PkgConfig::MORVEX_UPDATER_DEPS)
