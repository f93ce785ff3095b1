list(APPEND ASTER_TEST_LIBS aster_soak)
