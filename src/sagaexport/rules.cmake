# The receipt rules and the store interface they are kept through: the
# configuration package stores them, so this small part builds on its own,
# whichever of the two packages is configured first.
if(NOT TARGET norvane_sagaexport_rules)
  norvane_library(sagaexport_rules SOURCES ${CMAKE_SOURCE_DIR}/src/sagaexport/rules.cpp DEPS norvane_core)
endif()
