# aster_localhub: the scripted hub (tests/support/hub.hpp) reads query bodies with its records.
list(APPEND ASTER_TEST_LIBS aster_hub aster_localhub)
