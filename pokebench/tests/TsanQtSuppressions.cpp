// ThreadSanitizer suppressions for this test binary, third-party code only.
//
// Qt 6 is not built with ThreadSanitizer: its mutexes and its GUI thread pool (which the raster
// engine hands image conversions to while the window paints) synchronise through calls the
// sanitizer cannot see, so the memory calls Qt makes (memmove, new, delete) look like races.
// Ignoring only the intercepted calls made from inside Qt keeps every access of our own,
// instrumented code checked.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libQt6Core.so.6\n"
           "called_from_lib:libQt6Gui.so.6\n";
}
