// A library that does nothing: tests load it into the stand-in app, by the
// dynamic loader's variables or by dlopen, from folders of their choice.

extern "C" int twk_test_library_marker() {
  return 1;
}
