# Fails when an object file of a build without tests defines a test seam.
foreach(object IN LISTS OBJECTS)
  execute_process(COMMAND nm -C --defined-only ${object} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${object}")
  endif()
  foreach(seam set_capability_verifier set_opener_source reset_capability_public_key_for_tests set_program_runner
               reset_lost_replies_for_tests outbox_interval_for_tests set_run_step_hook)
    if(symbols MATCHES "${seam}")
      message(FATAL_ERROR "${object} defines the test seam ${seam}")
    endif()
  endforeach()
endforeach()
