list(APPEND ASTER_TEST_LIBS aster_hub aster_status aster_exchange aster_localhub aster_exchangesim)
set(ASTER_TEST_DEPS aster)
