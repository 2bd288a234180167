# The tests that take a minute or more of real time, because they wait what a
# user would wait: the receive's time-outs for a sender that never starts
# (nine waits of 10 s), an upload into a far end that never reads or a
# server that drops every connection (a minute before it gives up), a far
# end that pauses for 40 s, and one that pauses 64 times for 1.5 s.  They start first in a parallel run (ctest
# runs the costliest first), so that they never sit alone at its end.
# CTest reads this file after the discovered tests (TEST_INCLUDE_FILES); a
# test here that no longer exists is passed over.
set(veltrax_long_tests
    e2e_test_xmodem_errors_TESTS XModemScripted.SilentSenderGetsNineNaksThenTheAbortSequence 90
    e2e_test_upload_TESTS UploadTest.FarEndThatNeverReadsAgain 70
    e2e_test_network_port_TESTS NetworkPort.UploadIntoAServerThatDropsEveryConnectionStopsAfterAMinute 65
    e2e_test_upload_TESTS UploadTest.FarEndThatStallsOftenGetsEveryByte 100
    e2e_test_upload_TESTS Seconds/UploadPause.FarEndThatPausesGetsEveryByte/40 45)
while(veltrax_long_tests)
  list(POP_FRONT veltrax_long_tests list name seconds)
  list(FIND ${list} "${name}" found)
  if(NOT found EQUAL -1)
    set_tests_properties("${name}" PROPERTIES COST ${seconds})
  endif()
endwhile()
