list(APPEND ASTER_TEST_LIBS aster_cli)
set(ASTER_TEST_DEPS aster)
