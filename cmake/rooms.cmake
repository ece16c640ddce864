# Build steps of rooms that need more than compiling their sources.

# --- The shell's constant data: page table, permission table, policy, updater settings, icon.
add_executable(shell_pack ${PROJECT_SOURCE_DIR}/cmake/generators/shell_pack.cpp)
target_link_libraries(shell_pack PRIVATE nlohmann_json::nlohmann_json PkgConfig::DEPS)

set(HOMVALE_GENERATED ${PROJECT_BINARY_DIR}/generated)
set(HOMVALE_UI ${PROJECT_SOURCE_DIR}/ui)
set(HOMVALE_UI_DIST ${PROJECT_BINARY_DIR}/ui-dist)

# The page: the Vite build of ui/ into the build folder (scripts/setup installs its npm packages).
file(GLOB_RECURSE HOMVALE_UI_SOURCES CONFIGURE_DEPENDS ${HOMVALE_UI}/src/*)
set(HOMVALE_UI_INPUTS ${HOMVALE_UI_SOURCES} ${HOMVALE_UI}/index.html ${HOMVALE_UI}/package.json
  ${HOMVALE_UI}/package-lock.json ${HOMVALE_UI}/vite.config.ts ${HOMVALE_UI}/tsconfig.json)
find_program(NPX npx REQUIRED)
add_custom_command(
  OUTPUT ${HOMVALE_UI_DIST}/index.html
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${HOMVALE_UI_DIST}
  COMMAND ${NPX} --no-install tsc --noEmit -p ${HOMVALE_UI}/tsconfig.json
  COMMAND ${NPX} --no-install vite build --logLevel warn --outDir ${HOMVALE_UI_DIST} --emptyOutDir
  WORKING_DIRECTORY ${HOMVALE_UI}
  DEPENDS ${HOMVALE_UI_INPUTS}
  COMMENT "Building the page (Vite)"
  VERBATIM)

add_custom_command(
  OUTPUT ${HOMVALE_GENERATED}/page_assets.cpp
  COMMAND shell_pack page ${HOMVALE_GENERATED}/page_assets.cpp ${HOMVALE_UI_DIST}
  DEPENDS shell_pack ${HOMVALE_UI_DIST}/index.html
  COMMENT "Packing the page table (Brotli)"
  VERBATIM)

set(HOMVALE_CONFIG ${PROJECT_SOURCE_DIR}/config)
add_custom_command(
  OUTPUT ${HOMVALE_GENERATED}/shell_data.cpp
  COMMAND shell_pack data ${HOMVALE_GENERATED}/shell_data.cpp ${HOMVALE_CONFIG}/permissions.json
    ${HOMVALE_CONFIG}/csp.txt ${HOMVALE_CONFIG}/updater.json ${HOMVALE_CONFIG}/icons/32x32.png
  DEPENDS shell_pack ${HOMVALE_CONFIG}/permissions.json ${HOMVALE_CONFIG}/csp.txt
    ${HOMVALE_CONFIG}/updater.json ${HOMVALE_CONFIG}/icons/32x32.png
  COMMENT "Packing the shell's configuration data"
  VERBATIM)

target_sources(homvale PRIVATE ${HOMVALE_GENERATED}/page_assets.cpp ${HOMVALE_GENERATED}/shell_data.cpp)
# Tests compare the served page with the build output.
target_compile_definitions(homvale PUBLIC HOMVALE_UI_DIST="${HOMVALE_UI_DIST}")
