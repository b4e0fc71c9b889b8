# The command line's front door, run as a user runs it.
add_test(NAME cli_front_door
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/cli_front_door.sh $<TARGET_FILE:tavrin>)
