// Sanitizer settings of targets whose code under test makes a buffer of a
// kilobyte or more for every frame it touches: with the defaults such a
// target spends most of its time filling and recycling those blocks in the
// address sanitizer's allocator. New blocks are not filled (the targets'
// models compare every byte that is handed out anyway), allocation stacks
// are kept shorter and freed blocks wait in a smaller quarantine, which
// still catches a use shortly after a free. ASAN_OPTIONS adds to these.
extern "C" const char* __asan_default_options() {
    return "max_malloc_fill_size=0:malloc_context_size=8:quarantine_size_mb=16";
}
