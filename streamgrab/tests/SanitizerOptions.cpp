// Painting on the offscreen platform hands image conversions to Qt's pooled worker threads. Qt is
// not instrumented: their memcpy calls are checked while the synchronisation around them is not
// seen, so ThreadSanitizer reports races between them. The library functions Qt calls itself are
// left unchecked; every access made by our own (instrumented) code is still checked. Nothing of
// Streamgrab hands Qt objects between threads.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libQt6Core.so.6\ncalled_from_lib:libQt6Gui.so.6\n";
}
