# SPDX-License-Identifier: MIT
# Launches from many threads at once, watched through the statically linked
# probe (built with the soak, in reliability.cmake).
sysspawn_test_program(threads WITH_PROBE BOTH_STARTS PROPERTIES LABELS threads TIMEOUT 300)
add_dependencies(test_threads probe-static)
find_package(Threads REQUIRED)
target_link_libraries(test_threads PRIVATE Threads::Threads)
# Handlers on every signal, a signal a millisecond and 16 threads launching.
sysspawn_test_program(signal_storm WITH_PROBE BOTH_STARTS PROPERTIES LABELS threads TIMEOUT 300)
add_dependencies(test_signal_storm probe-static)
target_link_libraries(test_signal_storm PRIVATE Threads::Threads)
