/* Linked into a program whose relative relocations are packed (DT_RELR):
   a reference to the C library's GLIBC_ABI_DT_RELR version, so a C library
   that cannot apply them refuses the program at start ("version
   `GLIBC_ABI_DT_RELR' not found") instead of running it unrelocated. lld 14
   does not add that reference itself (later lld and GNU ld do). Kept
   through --gc-sections by `retain`. */
__asm__(".symver qel_relr_glibc_version, GLIBC_ABI_DT_RELR@GLIBC_ABI_DT_RELR");
extern const char qel_relr_glibc_version;
__attribute__((used, retain)) static const void* const qel_needs_relr = &qel_relr_glibc_version;
