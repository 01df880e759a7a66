# The updater fetches over HTTPS with libcurl and verifies signatures with libsodium.
pkg_check_modules(MORVEX_UPDATER_DEPS REQUIRED IMPORTED_TARGET libcurl libsodium)
target_link_libraries(morvex_updater_work PUBLIC PkgConfig::MORVEX_UPDATER_DEPS)
