// Preloaded into the program by the end-to-end test of downloads whose digest can have no thread
// of its own: every pthread_create fails with EAGAIN, as when the system has no room for another
// thread, and each refusal appends the line "refused" to the file that VELTRO_E2E_THREAD_LOG
// names, so the test can tell that the program asked.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

extern "C" int pthread_create(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) {
    if (const char *log = std::getenv("VELTRO_E2E_THREAD_LOG")) {
        const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            static constexpr char line[] = "refused\n";
            (void)!write(fd, line, sizeof line - 1);
            close(fd);
        }
    }
    return EAGAIN;
}
