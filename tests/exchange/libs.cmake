list(APPEND ASTER_TEST_LIBS aster_hub aster_status aster_exchange)
