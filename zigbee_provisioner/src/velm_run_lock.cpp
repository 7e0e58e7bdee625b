// velm_run_lock.cpp - the run lock: opening the lock file safely, taking the flock, and naming
// the holder.
#include "velm_run_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace RunLock {

namespace {

constexpr const char* kName = "velmora-zigbee-provisioner.lock";

// Held, and never closed, for the life of the process.
int heldFd = -1;

std::string ErrnoText(int error) {
    return std::system_category().message(error);
}

// Opens the lock file in a directory others may write to (/run/lock is world-writable and
// sticky): no symbolic link is followed, a FIFO or device planted there neither blocks the open
// nor is used, and a file another user made (which O_CREAT may not open there) is opened for
// reading, which is all a flock needs. -1 with errno set when none of that works.
int OpenLockFile(const std::string& path) {
    const int flags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | flags, 0644);
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        fd = ::open(path.c_str(), O_RDONLY | flags);
    }
    if (fd < 0) {
        return -1;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    // Readable by every user whatever the umask, so that their runs lock the same file.
    if (status.st_uid == ::geteuid() && (status.st_mode & 0444) != 0444) {
        (void)::fchmod(fd, 0644);
    }
    return fd;
}

// The pid that holds the flock on fd's file, from the kernel's lock table; 0 if not found.
long HolderFromLockTable(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return 0;
    }
    std::ostringstream key;
    key << std::hex;
    key.width(2);
    key.fill('0');
    key << major(status.st_dev) << ':';
    key.width(2);
    key << minor(status.st_dev) << ':' << std::dec << status.st_ino;
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, advisory, access, pid, file;
        fields >> number >> kind;
        if (kind == "->") {  // a waiter, listed under the lock it waits for
            fields >> kind;
        }
        fields >> advisory >> access >> pid >> file;
        if (kind == "FLOCK" && file == key.str()) {
            return std::strtol(pid.c_str(), nullptr, 10);
        }
    }
    return 0;
}

// The pid a holder wrote into the file (when it could write it); 0 if none.
long HolderFromFile(int fd) {
    char text[32] = {};
    const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    return got > 0 ? std::strtol(text, nullptr, 10) : 0;
}

}  // namespace

bool Acquire(std::string& why) {
    std::string path = kPath;
    int fd = OpenLockFile(path);
    if (fd < 0) {
        const int lockDirError = errno;
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        // Only a directory this user may not write goes elsewhere; anything planted under the
        // lock's name (a link, a FIFO) refuses the run, or it would let another run go unlocked.
        const bool notWritable =
            lockDirError == EACCES || lockDirError == EPERM || lockDirError == EROFS;
        if (!notWritable || runtime == nullptr || runtime[0] != '/') {
            why = "[ZigBeeProv]: Cannot open the run lock " + path + ": " +
                  ErrnoText(lockDirError) + "; not touching the radio";
            return false;
        }
        path = std::string(runtime) + "/" + kName;
        fd = OpenLockFile(path);
        if (fd < 0) {
            why = "[ZigBeeProv]: Cannot open the run lock " + path + ": " + ErrnoText(errno) +
                  "; not touching the radio";
            return false;
        }
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) {
            why = "[ZigBeeProv]: Cannot lock " + path + ": " + ErrnoText(errno) +
                  "; not touching the radio";
            ::close(fd);
            return false;
        }
        long holder = HolderFromLockTable(fd);
        if (holder <= 0) {
            holder = HolderFromFile(fd);
        }
        ::close(fd);
        why = "[ZigBeeProv]: Another run (pid " +
              (holder > 0 ? std::to_string(holder) : std::string("unknown")) +
              ") holds the radio's lock " + path + "; not touching the radio";
        return false;
    }
    // For people and tools that read the file; a run that could open it only for reading
    // leaves it as it was, and the lock table names it all the same.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) {
        (void)!::pwrite(fd, pid.data(), pid.size(), 0);
    }
    heldFd = fd;
    return true;
}

}  // namespace RunLock
