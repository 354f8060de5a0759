// Leak checking for test programs that load GLib and GStreamer's WebRTC
// plugins. Passed over are only allocations that those libraries keep for
// the life of the process: what GLib allocates in its load-time constructor,
// the DTLS plugin's generated certificate (made once per process and kept
// for later connections), OpenSSL's per-thread random generators, and the
// SCTP plugin's association buffers, which its SCTP library frees on its own
// timer thread some time after the connection was closed (a process that
// ends right after its last connection can end first).
// Every leak of ours (and of objects we forget to release) is still caught.
// GLib is built without frame pointers, so allocations are traced with the
// slow unwinder, which sees through it to the loader.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:_dl_init\n"
         "leak:libgstdtls.so\n"
         "leak:libgstsctp.so\n"
         "leak:RAND_get0_public\n"
         "leak:RAND_get0_private\n";
}
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
