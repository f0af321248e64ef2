// peak_memory_run OUT PROGRAM [ARGS...]
// Runs PROGRAM with this program's standard streams, writes the largest
// resident set it had (in KiB, the children it waited for included) to OUT,
// and ends as PROGRAM did (128 + the signal's number when it was killed).
//
// The peak of a program must be asked by its parent when reaping it, and a
// large parent would lend the program its own: the kernel carries the peak
// of the memory a child was forked with over its exec. This small parent
// lends next to nothing.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUT PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    const pid_t pid = ::fork();
    if (pid < 0) return 2;
    if (pid == 0) {
        ::execv(argv[2], argv + 2);
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) return 2;
    }
    std::FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr) return 2;
    std::fprintf(out, "%ld\n", usage.ru_maxrss);
    if (std::fclose(out) != 0) return 2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
