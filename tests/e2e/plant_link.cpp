// Preloaded into the program by the end-to-end test of a race at its temporary files: another
// process plants a link between the program's removal of a name and its creation of the new
// file. Right after the program's first unlink of the name VELTRO_E2E_PLANT_AT (as the program
// passes it), whether anything was removed or not, a link to VELTRO_E2E_PLANT_TARGET takes that
// name: a symbolic one, or a hard one when VELTRO_E2E_PLANT_KIND is "hard".
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>

extern "C" int unlink(const char *path) {
    static const auto next = reinterpret_cast<int (*)(const char *)>(dlsym(RTLD_NEXT, "unlink"));
    static bool planted = false;
    const int rc = next(path);
    const int saved = errno;
    const char *at = std::getenv("VELTRO_E2E_PLANT_AT");
    const char *target = std::getenv("VELTRO_E2E_PLANT_TARGET");
    if (!planted && at != nullptr && target != nullptr && std::strcmp(path, at) == 0) {
        planted = true;
        const char *kind = std::getenv("VELTRO_E2E_PLANT_KIND");
        if (kind != nullptr && std::strcmp(kind, "hard") == 0)
            (void)link(target, path);
        else
            (void)symlink(target, path);
    }
    errno = saved;
    return rc;
}
