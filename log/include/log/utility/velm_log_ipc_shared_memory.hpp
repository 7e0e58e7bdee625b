// IpcSharedMemory<T>: owns one descriptor and one mapping of a named POSIX shared-memory record.
//
// The segment is created zero-filled (mode exactly `perm`) if missing and is never removed:
// it outlives every process that uses it. Not copyable or movable; nothing needs to move one.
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

namespace Velmora::Log {

template <class T>
class IpcSharedMemory {
    static_assert(std::is_trivially_copyable_v<T>, "a shared record must be plain bytes");

  public:
    IpcSharedMemory(std::string name, std::ios_base::openmode mode, IpcPermMode perm)
        : mName(std::move(name)) {
        const bool writable = (mode & std::ios_base::out) != 0;
        const int openFlags = writable ? O_RDWR : O_RDONLY;
        const int protection = writable ? (PROT_READ | PROT_WRITE) : PROT_READ;
        const auto permBits = static_cast<mode_t>(to_mode_bits(perm));

        try_create_shm_(permBits);

        mShmFd = ::shm_open(mName.c_str(), openFlags, permBits);
        if (mShmFd < 0) {
            throw_errno_(errno, "Failed to open shared memory " + mName);
        }
        mShmFdPtr.reset(&mShmFd);

        void* addr = ::mmap(nullptr, sizeof(T), protection, MAP_SHARED, mShmFd, 0);
        if (addr == MAP_FAILED) {
            const int err = errno;
            mShmFdPtr.reset();
            throw_errno_(err, "Failed to map shared memory");
        }
        mMapPtr.reset(static_cast<T*>(addr));
    }

    IpcSharedMemory(const IpcSharedMemory&) = delete;
    IpcSharedMemory& operator=(const IpcSharedMemory&) = delete;

    // Unmaps first (mMapPtr is declared last), then closes the descriptor.
    ~IpcSharedMemory() = default;

    // Writable even on a const object; a read-only mapping must not be written through it.
    T& get_data() const { return *mMapPtr; }

    const std::string& get_name() const { return mName; }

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

    // Makes sure the segment exists with the size of T; an existing one keeps contents and mode.
    void try_create_shm_(mode_t perm) {
        struct stat status {};
        const bool existed = ::stat(("/dev/shm/" + mName).c_str(), &status) == 0;
        const int fd = ::shm_open(mName.c_str(), O_WRONLY | (existed ? 0 : O_CREAT), perm);
        if (fd < 0) {
            throw_errno_(errno, "Failed to create shared memory " + mName);
        }
        if (!existed) {
            // The creation mask must not narrow the group's access.
            (void)::fchmod(fd, perm);
        }
        const int truncated = ::ftruncate(fd, static_cast<off_t>(sizeof(T)));
        const int truncateErr = errno;
        ::close(fd);
        if (truncated != 0) {
            throw_errno_(truncateErr, "Failed to resize shared memory " + mName);
        }
    }

    std::string mName;
    int mShmFd = -1;
    ShmFdPtrType mShmFdPtr;
    MMapPtrType mMapPtr;
};

}  // namespace Velmora::Log
