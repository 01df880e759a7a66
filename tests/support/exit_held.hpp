// A process whose end its parent does not see at once: a tracer process attaches to it, and
// the kernel shows an ended tracee to its tracer alone, so the parent can neither see it end nor
// reap it until the tracer lets go. To the shell that started it, such a service does not end
// when it is killed, as one that is slow to end would not.
#pragma once

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace morvex::test {

class ExitHeld {
  public:
    explicit ExitHeld(int pid) {
        int ready[2], release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        if (::pipe2(release, O_CLOEXEC) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        tracer_ = ::fork();
        if (tracer_ == 0) {
            // Only system calls from here on: the test's other threads did not come along.
            ::close(ready[0]);
            ::close(release[1]);
            char attached = ::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0 ? 1 : 0;
            (void)!::write(ready[1], &attached, 1);
            char c;
            while (::read(release[0], &c, 1) < 0 && errno == EINTR) {
            }
            // The tracer's end hands the tracee, ended or not, back to its parent.
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        char attached = 0;
        if (tracer_ > 0) {
            while (::read(ready[0], &attached, 1) < 0 && errno == EINTR) {
            }
        }
        ::close(ready[0]);
        attached_ = attached == 1;
        release_ = release[1];
    }
    ExitHeld(const ExitHeld&) = delete;
    ExitHeld& operator=(const ExitHeld&) = delete;
    ~ExitHeld() { release(); }

    // False where the system does not let us trace (then nothing is held).
    bool attached() const { return attached_; }

    // From now on the parent sees the end.
    void release() {
        if (release_ >= 0) ::close(release_);
        release_ = -1;
        if (tracer_ > 0) {
            int status;
            while (::waitpid(tracer_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        tracer_ = -1;
    }

  private:
    pid_t tracer_ = -1;
    int release_ = -1;
    bool attached_ = false;
};

}  // namespace morvex::test
