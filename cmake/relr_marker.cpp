// Linked into a program whose relative relocations are packed (DT_RELR):
// glibc loads such a program only when it names the C library's version
// GLIBC_ABI_DT_RELR among its needs, and a linker that packs the relocations
// without adding that need (lld before 15) gets it from this reference to the
// version's own symbol. An older C library then refuses the program at once
// ("version `GLIBC_ABI_DT_RELR' not found") instead of running it with its
// pointers unrelocated. Nothing refers to the marker: `retain` keeps it from
// the linker's --gc-sections.
extern "C" char GLIBC_ABI_DT_RELR;
__attribute__((used, retain)) static char* const pellmor_relr_marker = &GLIBC_ABI_DT_RELR;
