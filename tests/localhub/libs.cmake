list(APPEND ASTER_TEST_LIBS aster_hub aster_localhub)
set(ASTER_TEST_DEPS aster-hub)
