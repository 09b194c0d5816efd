# The built-in theme table: theme_gen turns the files of assets/themes into a .cpp in
# the generated folder, compiled into korvik_themes. Included by every folder that needs
# the table (the model's theme catalogue, the assets library), defined once.
if(TARGET korvik_themes)
  return()
endif()

set(KORVIK_THEMES_DIR ${CMAKE_CURRENT_LIST_DIR}/themes)
set(KORVIK_THEME_TABLE ${PROJECT_BINARY_DIR}/generated/assets/builtin_theme_table.cpp)

add_executable(korvik_theme_gen ${CMAKE_CURRENT_LIST_DIR}/theme_gen/theme_gen.cpp)
target_compile_options(korvik_theme_gen PRIVATE ${KORVIK_WARNINGS})
target_link_libraries(korvik_theme_gen PRIVATE korvik_codec)

file(GLOB korvik_theme_files CONFIGURE_DEPENDS ${KORVIK_THEMES_DIR}/*)
add_custom_command(
  OUTPUT ${KORVIK_THEME_TABLE}
  COMMAND korvik_theme_gen ${KORVIK_THEMES_DIR} ${KORVIK_THEME_TABLE}
  DEPENDS korvik_theme_gen ${korvik_theme_files}
  COMMENT "Generating the built-in theme table"
  VERBATIM)

add_library(korvik_themes STATIC ${KORVIK_THEME_TABLE})
target_include_directories(korvik_themes PUBLIC ${PROJECT_SOURCE_DIR})
