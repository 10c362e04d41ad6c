// Painting on the offscreen platform hands image conversions to Qt's pooled worker threads; they
// synchronise (and share implicitly shared data) through Qt's own uninstrumented code, so
// ThreadSanitizer reports their accesses as races inside QtCore and QtGui. A race with a frame
// of our own code on top still shows.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libQt6Core.so.6\nrace:libQt6Gui.so.6\n";
}

