# The configuration tests need only the core library.
set(ASTER_TEST_LIBS aster_core)
list(APPEND ASTER_TEST_LIBS aster_config)
