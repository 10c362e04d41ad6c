// ThreadSanitizer suppressions for this test binary, third-party code only.
//
// Qt 6 is not built with ThreadSanitizer and its QMutex, QSemaphore and QThreadPool synchronise
// through raw futex calls that the sanitizer cannot see. The only Qt accesses it still observes
// are the interceptors Qt calls (memmove, new, delete): the post-event list that
// QCoreApplication::postEvent grows under its own mutex when the receive thread posts to the
// window, and the raster engine handing span fills to Qt's GUI thread pool. Both are reported as
// races although Qt orders them. Ignoring interceptors called from inside Qt leaves every access
// made by our own (instrumented) code checked.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libQt6Core.so.6\n"
           "called_from_lib:libQt6Gui.so.6\n";
}
