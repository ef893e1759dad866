// Linked into the viewer of a sanitizer build only (see CMakeLists.txt).
//
// Mesa's GL driver is a library that the GL loader opens with dlopen when a
// context is made and closes again when the last one goes, at glfwTerminate.
// LeakSanitizer looks for leaks later, at exit: by then the driver's data
// segment, which held the only pointers to some blocks it keeps for the
// whole process, is unmapped, so those blocks read as leaked (240 bytes, in
// "<unknown module>", which no suppression can name). With every library
// kept loaded to the end, what the driver holds stays reachable, and any
// leak reported is one of the viewer's own or of a library it still uses.

// NOTE: defined in the executable, it comes before the C library's dlclose
// (and the sanitizer's interceptor) for every library that calls it; a
// library kept open costs nothing at exit.
extern "C" __attribute__((visibility("default"))) int dlclose(void*) {
    return 0;
}
