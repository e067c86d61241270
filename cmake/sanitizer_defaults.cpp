// Settings the sanitizer runtimes read at start-up, built into every program
// (the tests, and the node and tools, which the tests also start as processes
// with an environment of their own) so that a plain `ctest` or a direct run
// behaves like CI: any report ends the program with a failure, and the races
// inside uninstrumented Debian libraries are suppressed. Empty in a normal
// build.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() {
  // suppress_equal_addresses=0: the many suppressed reports inside gRPC would
  // otherwise make report de-duplication dominate the run time.
  return "halt_on_error=1:second_deadlock_stack=1:suppress_equal_addresses=0:"
         "suppressions=" VANTOR_TSAN_SUPPRESSIONS;
}
#endif

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "detect_leaks=1:abort_on_error=1"; }
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
#endif
