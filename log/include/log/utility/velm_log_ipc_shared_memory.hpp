// IpcSharedMemory<T>: owns one descriptor and one mapping of a named POSIX shared-memory record.
//
// The segment is created zero-filled (mode exactly `perm`) if missing and is never removed:
// it outlives every process that uses it. An existing segment is opened read-write where this
// process may, so that one smaller than T can be grown; it is never shrunk (a larger segment from
// a newer writer stays as it is under every process that mapped it). A reader (mode `in` only)
// that may not write an existing segment opens and maps it read-only. Only regular files are
// accepted, and without blocking, so a FIFO or device under that name cannot stall a logger.
// Anyone who may write a segment may also shrink it under every process that maps it: the mapping
// is guarded (velm_log_mapped_segment_guard.hpp), so such a process then reads zeros instead of
// dying of SIGBUS. Not copyable or movable; nothing needs to move one.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ios>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "log/utility/velm_log_ipc_permission_mode.hpp"
#include "log/utility/velm_log_mapped_segment_guard.hpp"

namespace Velmora::Log {

template <class T>
class IpcSharedMemory {
    static_assert(std::is_trivially_copyable_v<T>, "a shared record must be plain bytes");

  public:
    IpcSharedMemory(std::string name, std::ios_base::openmode mode, IpcPermMode perm)
        : mName(std::move(name)) {
        const bool writable = (mode & std::ios_base::out) != 0;
        const int protection = writable ? (PROT_READ | PROT_WRITE) : PROT_READ;
        open_or_create_(static_cast<mode_t>(to_mode_bits(perm)), writable);

        void* addr = ::mmap(nullptr, sizeof(T), protection, MAP_SHARED, mShmFd, 0);
        if (addr == MAP_FAILED) {
            const int err = errno;
            mShmFdPtr.reset();
            throw_errno_(err, "Failed to map shared memory");
        }
        mMapPtr.reset(static_cast<T*>(addr));
        mGuard = MappedSegmentGuard::protect(addr, sizeof(T), protection, mName.c_str());
    }

    IpcSharedMemory(const IpcSharedMemory&) = delete;
    IpcSharedMemory& operator=(const IpcSharedMemory&) = delete;

    // Ends the guard, unmaps (mMapPtr is declared last), then closes the descriptor.
    ~IpcSharedMemory() { MappedSegmentGuard::release(mGuard); }

    // Writable even on a const object; a read-only mapping must not be written through it.
    T& get_data() const { return *mMapPtr; }

    const std::string& get_name() const { return mName; }

    // The open descriptor, for a writer that sets the segment's owner or mode (fchown, fchmod).
    int native_handle() const { return mShmFd; }
    // True when this object created the segment.
    bool created() const { return mCreated; }
    // True once the segment was shrunk under this mapping and zeroed memory took its place:
    // nothing written through get_data() since then has reached the segment.
    bool replaced() const { return MappedSegmentGuard::replaced(mGuard); }

  private:
    struct ShmFdCloser {
        void operator()(int* fd) const noexcept {
            if (fd != nullptr && *fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }
    };
    struct MapDeleter {
        void operator()(T* addr) const noexcept { ::munmap(static_cast<void*>(addr), sizeof(T)); }
    };
    using ShmFdPtrType = std::unique_ptr<int, ShmFdCloser>;
    using MMapPtrType = std::unique_ptr<T, MapDeleter>;

    [[noreturn]] static void throw_errno_(int err, const std::string& what) {
        throw std::system_error(err, std::generic_category(), what);
    }

    // Opens the segment into mShmFd: creates it when missing, else opens it read-write, else (a
    // reader only) read-only; it then has at least the size of T. Throws with mShmFd closed.
    void open_or_create_(mode_t perm, bool writable) {
        int writeErr = 0;
        // A name removed between the attempts is simply tried again.
        for (int attempt = 0; attempt < 3; ++attempt) {
            mShmFd = ::shm_open(mName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK, perm);
            if (mShmFd >= 0) {
                mCreated = true;
                mShmFdPtr.reset(&mShmFd);
                // The creation mask must not narrow the group's access.
                (void)::fchmod(mShmFd, perm);
                if (::ftruncate(mShmFd, static_cast<off_t>(sizeof(T))) != 0) {
                    fail_open_(errno, "Failed to resize shared memory ");
                }
                return;
            }
            if (errno != EEXIST) {
                fail_open_(errno, "Failed to create shared memory ");
            }
            mShmFd = ::shm_open(mName.c_str(), O_RDWR | O_NONBLOCK, 0);
            const char* failure = "Failed to create shared memory ";  // the write access
            if (mShmFd < 0 && (errno == EACCES || errno == EROFS) && !writable) {
                writeErr = errno;
                mShmFd = ::shm_open(mName.c_str(), O_RDONLY | O_NONBLOCK, 0);
                failure = "Failed to open shared memory ";
            }
            if (mShmFd >= 0) {
                mShmFdPtr.reset(&mShmFd);
                grow_existing_(writeErr);
                return;
            }
            if (errno != ENOENT) {
                fail_open_(errno, failure);
            }
        }
        fail_open_(ENOENT, "Failed to open shared memory ");
    }

    // An existing segment: a regular file, grown to the size of T when smaller, never shrunk.
    // `writeErr` is why it could only be opened read-only (0 when it is open read-write).
    void grow_existing_(int writeErr) {
        struct stat status {};
        if (::fstat(mShmFd, &status) != 0) {
            fail_open_(errno, "Failed to open shared memory ");
        }
        if (!S_ISREG(status.st_mode)) {
            fail_open_(EINVAL, "Failed to open shared memory ");
        }
        if (status.st_size >= static_cast<off_t>(sizeof(T))) {
            return;
        }
        if (writeErr != 0) {
            fail_open_(writeErr, "Failed to resize shared memory ");
        }
        if (::ftruncate(mShmFd, static_cast<off_t>(sizeof(T))) != 0) {
            fail_open_(errno, "Failed to resize shared memory ");
        }
    }

    [[noreturn]] void fail_open_(int err, const char* what) {
        mShmFdPtr.reset();
        if (mShmFd >= 0) {
            ::close(mShmFd);  // not yet under mShmFdPtr
            mShmFd = -1;
        }
        throw_errno_(err, what + mName);
    }

    std::string mName;
    int mShmFd = -1;
    bool mCreated = false;
    MappedSegmentGuard::Range* mGuard = nullptr;
    ShmFdPtrType mShmFdPtr;
    MMapPtrType mMapPtr;
};

}  // namespace Velmora::Log
