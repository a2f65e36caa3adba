/* Linked into every program of the sanitizer build. libobs unloads its
 * graphics module and Mesa unloads its driver before the leak check runs;
 * what they keep for the life of the process then looks leaked, and from an
 * unloaded library it cannot even be named. Loading both once more, never to
 * be unloaded, keeps that memory reachable and every stack readable. */
#define _GNU_SOURCE
#include <dlfcn.h>

#ifndef ZENTA_DRI_DIR
#define ZENTA_DRI_DIR "/usr/lib/x86_64-linux-gnu/dri"
#endif

__attribute__((constructor)) static void zenta_keep_loaded(void)
{
    static const char *const libraries[] = {
        "libobs-opengl.so.1",
        ZENTA_DRI_DIR "/swrast_dri.so",
    };
    for (unsigned i = 0; i < sizeof libraries / sizeof libraries[0]; ++i)
        (void)dlopen(libraries[i], RTLD_LAZY | RTLD_GLOBAL | RTLD_NODELETE);
}
