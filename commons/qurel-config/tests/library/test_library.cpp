// A library for the loader's tests: one exported function to look up.
extern "C" int qurel_test_library_answer() { return 42; }
