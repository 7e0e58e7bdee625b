// Helpers for tests that run a program as another, unprivileged user against shared-memory
// segments that root owns: a guard that puts a segment back as it was, a way to set a segment's
// owner group and mode, and the command line that starts a program under another uid.
//
// Such tests need root (to switch users and to own the segments) and a native build (setpriv is
// a host program; the emulator cannot be slipped in between): can_run_as_other_user() says why
// not, for GTEST_SKIP.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "velm_test/test_support.hpp"

namespace velm_test {

// The unprivileged user and group the programs run as, and a supplementary group they may share
// with the segments (any id will do: it needs no name).
constexpr uid_t OTHER_UID = 65534;
constexpr gid_t OTHER_GID = 65534;
constexpr gid_t SHARED_GID = 64123;

// Empty when this process can run programs as another user; otherwise why not.
inline std::string can_run_as_other_user() {
    if (::geteuid() != 0) {
        return "needs root: runs programs under another uid through setpriv";
    }
    if (!emulator_prefix().empty()) {
        return "needs a native build: setpriv cannot start a program through the emulator";
    }
    if (::access("/usr/bin/setpriv", X_OK) != 0) {
        return "needs /usr/bin/setpriv";
    }
    return "";
}

// argv that runs `argv` as OTHER_UID/OTHER_GID with no supplementary groups, or with SHARED_GID.
inline std::vector<std::string> as_other_user(std::vector<std::string> argv, bool sharedGroup) {
    std::vector<std::string> full = {
        "/usr/bin/setpriv", "--reuid=" + std::to_string(OTHER_UID),
        "--regid=" + std::to_string(OTHER_GID),
        sharedGroup ? "--groups=" + std::to_string(SHARED_GID) : std::string("--clear-groups")};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

// Hands a directory and everything in it to the other user, so a program run as that user can
// write its files there.
inline void give_to_other_user(const std::filesystem::path& dir) {
    if (::chown(dir.c_str(), OTHER_UID, OTHER_GID) != 0) {
        throw std::runtime_error("chown failed: " + dir.string());
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (::lchown(entry.path().c_str(), OTHER_UID, OTHER_GID) != 0) {
            throw std::runtime_error("chown failed: " + entry.path().string());
        }
    }
}

// A program copied, with the shared libraries it loads from the build tree, where the other user
// can reach it: the tree itself may lie where that user cannot (a checkout under /root, say).
struct StagedProgram {
    std::string path;         // the copy to run
    std::string libraryPath;  // the environment entry that makes the loader find the copies
};

// Copies `program` and `libraries` (build-tree paths named by their SONAME) into `dir`, which
// becomes the other user's (give_to_other_user).
inline StagedProgram stage_for_other_user(const std::filesystem::path& dir,
                                          const std::string& program,
                                          const std::vector<std::string>& libraries) {
    namespace fs = std::filesystem;
    const fs::path staged = dir / "staged";
    fs::create_directories(staged);
    const auto copy = [&staged](const std::string& file) {
        const fs::path to = staged / fs::path(file).filename();
        fs::copy_file(file, to, fs::copy_options::overwrite_existing);  // follows a SONAME link
        return to.string();
    };
    for (const std::string& library : libraries) {
        copy(library);
    }
    StagedProgram result{copy(program), "LD_LIBRARY_PATH=" + staged.string()};
    give_to_other_user(dir);
    return result;
}

// Sets the owner group and mode of an existing segment (root may always).
inline void set_segment_access(const std::string& name, mode_t mode, gid_t group) {
    const int fd = ::shm_open(name.c_str(), O_RDWR, 0);
    const bool ok = fd >= 0 && ::fchown(fd, 0, group) == 0 && ::fchmod(fd, mode) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    if (!ok) {
        throw std::runtime_error("cannot set the access of segment " + name);
    }
}

// Snapshots a shared-memory segment (bytes, mode, owner, size) and puts it back when it goes,
// in place, so processes that have it mapped keep their mapping; a segment that did not exist
// is removed.
class SegmentGuard {
  public:
    explicit SegmentGuard(std::string name) : mName(std::move(name)) {
        const int fd = ::shm_open(mName.c_str(), O_RDONLY | O_NONBLOCK, 0);
        if (fd < 0) {
            if (errno != ENOENT) {
                throw std::runtime_error("cannot snapshot segment " + mName);
            }
            return;
        }
        struct stat st {};
        bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        if (ok) {
            Saved saved{std::string(static_cast<std::size_t>(st.st_size), '\0'), st.st_mode & 07777,
                        st.st_uid, st.st_gid};
            ok = ::pread(fd, saved.bytes.data(), saved.bytes.size(), 0) ==
                 static_cast<ssize_t>(saved.bytes.size());
            mSaved = std::move(saved);
        }
        ::close(fd);
        if (!ok) {
            throw std::runtime_error("cannot snapshot segment " + mName);
        }
    }
    ~SegmentGuard() {
        if (!mSaved) {
            ::shm_unlink(mName.c_str());
            return;
        }
        const int fd = ::shm_open(mName.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0) {
            return;
        }
        const std::string& bytes = mSaved->bytes;
        (void)::ftruncate(fd, static_cast<off_t>(bytes.size()));
        (void)::pwrite(fd, bytes.data(), bytes.size(), 0);
        (void)::fchown(fd, mSaved->uid, mSaved->gid);
        (void)::fchmod(fd, mSaved->mode);
        ::close(fd);
    }
    SegmentGuard(const SegmentGuard&) = delete;
    SegmentGuard& operator=(const SegmentGuard&) = delete;

    const std::string& name() const { return mName; }

  private:
    struct Saved {
        std::string bytes;
        mode_t mode;
        uid_t uid;
        gid_t gid;
    };
    std::string mName;
    std::optional<Saved> mSaved;
};

}  // namespace velm_test
