list(APPEND ASTER_TEST_LIBS aster_hub aster_localhub aster_hubctl)
set(ASTER_TEST_DEPS aster-hubctl aster-hub)
