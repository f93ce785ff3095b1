list(APPEND ASTER_TEST_LIBS aster_hub aster_positions aster_status)
