/*
 * A static initialiser opens each library once and keeps no handle to close; one that fails is
 * passed over.
 */
#include "support/gl_drivers.h"

#include <dlfcn.h>

#include <initializer_list>

bool HoldGlDrivers() {
    static const bool held = [] {
        for (const char *library :
             {"libGL.so.1", "libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
            dlopen(library, RTLD_LAZY | RTLD_GLOBAL);
        }
        return true;
    }();
    return held;
}
