list(APPEND ASTER_TEST_LIBS aster_exchange aster_exchangesim)
set(ASTER_TEST_DEPS aster-exchange-sim)
