// ThreadSanitizer suppressions for this test binary, third-party code only.
//
// Qt 6 is not built with ThreadSanitizer: its mutexes and thread pool synchronise through futex
// calls the sanitizer cannot see, so the raster engine handing span fills to Qt's GUI thread pool
// (allocated on the window's thread, freed on a pooled thread) looks like a race although Qt
// orders it. Only interceptors called from inside Qt are ignored; our own code stays checked.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libQt6Core.so.6\n"
           "called_from_lib:libQt6Gui.so.6\n";
}
