# The header-only test helpers of testing/ (temporary folders, scoped environment
# variables): any test binary may use them without the peers, so the target is defined
# in every configuration, with or without the testing folder.
if(TARGET korvik_test_support)
  return()
endif()
add_library(korvik_test_support INTERFACE)
target_include_directories(korvik_test_support INTERFACE ${PROJECT_SOURCE_DIR})
