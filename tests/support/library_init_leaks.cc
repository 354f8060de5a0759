// Leak checking for test programs that load GLib: GLib allocates a buffer
// in its load-time constructor and keeps it for the life of the process.
// Only allocations made while libraries are being loaded are passed over;
// every leak of ours (and of objects we forget to release) is still caught.
// GLib is built without frame pointers, so allocations are traced with the
// slow unwinder, which sees through it to the loader.
extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_init\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
