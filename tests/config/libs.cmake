# The configuration tests need only the core library.
set(ASTER_TEST_LIBS aster_core)
