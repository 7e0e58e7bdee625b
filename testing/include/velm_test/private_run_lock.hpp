// A private mount namespace with an empty tmpfs on /run/lock, for tests of programs that take a
// lock there: the programs a test starts (Subprocess) share it with each other and with nobody
// else, so tests running at once on one machine, and the machine's own runs, never meet. Needs
// the right to mount (root, or CAP_SYS_ADMIN); where that is missing, unavailable() says why.
//
// The namespace is made by a short-lived forked child (unshare needs a single-threaded caller,
// and a test binary may have threads) and kept by a descriptor; the test process itself stays
// in its own namespace. One at a time; not thread-safe.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "velm_test/subprocess.hpp"

namespace velm_test {

class PrivateRunLock {
  public:
    PrivateRunLock() {
        int status[2];
        int hold[2];
        if (::pipe2(status, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) {
            mUnavailable = "pipe2 failed";
            return;
        }
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(status[0]);
            ::close(hold[1]);
            int error = 0;
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tmpfs", "/run/lock", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                        "mode=1777,size=1m") != 0) {
                error = errno;
            }
            (void)!::write(status[1], &error, sizeof error);
            char none;
            (void)!::read(hold[0], &none, 1);  // until the test has taken the namespace
            ::_exit(0);
        }
        ::close(status[1]);
        ::close(hold[0]);
        int error = EAGAIN;
        if (child < 0 || ::read(status[0], &error, sizeof error) != sizeof error) {
            error = child < 0 ? errno : EIO;
        }
        if (error == 0) {
            // The maker's root as well: in a chroot, the chroot's directory in the new namespace,
            // which joining the namespace alone would leave.
            const std::string proc = "/proc/" + std::to_string(child);
            mFd = ::open((proc + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
            mRoot = ::open((proc + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            error = mFd < 0 || mRoot < 0 ? errno : 0;
        }
        ::close(status[0]);
        ::close(hold[1]);
        if (child > 0) {
            int ignored = 0;
            ::waitpid(child, &ignored, 0);
        }
        if (error != 0) {
            mUnavailable = std::string("no private mount namespace with its own /run/lock: ") +
                           std::strerror(error);
            return;
        }
        Subprocess::JoinMountNamespace(mFd, mRoot);
    }

    ~PrivateRunLock() {
        if (mFd >= 0 && mRoot >= 0) {
            Subprocess::JoinMountNamespace(-1);
        }
        for (const int fd : {mFd, mRoot}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    PrivateRunLock(const PrivateRunLock&) = delete;
    PrivateRunLock& operator=(const PrivateRunLock&) = delete;

    // Empty when the programs started from now on see the private /run/lock.
    const std::string& unavailable() const { return mUnavailable; }

  private:
    int mFd = -1;
    int mRoot = -1;
    std::string mUnavailable;
};

}  // namespace velm_test
