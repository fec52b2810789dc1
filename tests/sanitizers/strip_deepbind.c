// Preloaded ahead of the AddressSanitizer runtime when the sanitized extension runs in real
// PHP binaries: PHP opens extensions with RTLD_DEEPBIND, which that runtime refuses (a
// library bound to itself first would bypass its allocator). Without the flag, the
// extension's symbols resolve through the global scope, as the runtime needs.
#define _GNU_SOURCE
#include <dlfcn.h>

typedef void* (*open_function)(const char*, int);

__attribute__((visibility("default"))) void* dlopen(const char* file, int mode) {
    static open_function next;
    if (!next) next = (open_function)dlsym(RTLD_NEXT, "dlopen");
    return next(file, mode & ~RTLD_DEEPBIND);
}
