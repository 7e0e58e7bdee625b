// velm-logd's log files: where the settings segments say (log-directory), rotated by size
// (rotation-file-bytes) and count (rotation-file-num), and the settings themselves, read from the
// segments as the loggers read their levels (the logger's own segment, else the global one, else
// the local default).
//
// Files: DIR/velm-logd.log is written; on rotation it is renamed velm-logd.log.N, N one more than
// the newest rotated file's (1 in an empty directory), so the highest number is the newest, and
// the oldest file past the kept count is removed. A rotation thus renames one file and removes at
// most one, whatever the count. With a count of 0 there is only velm-logd.log, emptied when the
// next record would pass the size. A record always goes whole into one file: a file is rotated
// before a record that would take it past the size, and a record larger than the size alone gets
// a file to itself.
//
// The directory comes from another process's settings. A directory that is a symbolic link is
// refused; the one in use is held open and every file is reached through it (openat, renameat,
// unlinkat), so a link put in its place later is not followed either, and only files named as
// above, that are not links, are ever removed.
//
// Single-threaded: the daemon's receive loop owns these classes.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ios>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "log/config/velm_log_runtime_shm_config.hpp"
#include "log/utility/velm_log_ipc_shared_memory.hpp"

namespace velm_logd {

using Velmora::Log::ClearableLogConfiguration;
using Velmora::Log::IpcSharedMemory;
using Velmora::Log::LogConfiguration;

struct FileSettings {
    std::string directory;
    std::uint32_t keep = 0;   // rotated files kept besides the current one
    std::uint64_t limit = 0;  // bytes a file may reach
    bool operator==(const FileSettings&) const = default;
};

// Writes all of `text` (a short write goes on where it stopped); false with errno on failure.
inline bool write_all(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The global settings segment and, with a logger name, that logger's own segment, mapped for
// reading. A segment this process may not open is left out, as a logger leaves it out.
class SettingsSource {
  public:
    explicit SettingsSource(const std::optional<std::string>& loggerName)
        : mLocal(Velmora::Log::assemble_local_default_config()) {
        open_(mGlobal, Velmora::Log::assemble_shm_global_config_name());
        if (loggerName) {
            open_(mOwn, Velmora::Log::assemble_shm_individual_config_name(*loggerName));
        }
    }

    // True when a segment holds other bytes than at the last call that returned true (and at the
    // first call). Another process may be writing a record while we copy it, so a change counts
    // only once two copies in a row agree; until then the old settings stay.
    bool changed() {
        Snapshot now;
        if (!take_(now)) {
            // No segment to read: the defaults, decided once.
            return !std::exchange(mDefaultsTaken, true);
        }
        if (mSeen && now == *mSeen) {
            return false;
        }
        for (int attempt = 0; attempt < 3; ++attempt) {
            Snapshot again;
            take_(again);
            if (again == now) {
                mSeen = now;
                return true;
            }
            now = again;
        }
        return false;
    }

    // The settings of the last change: each field from the logger's segment, else the global one,
    // else the local default.
    FileSettings current() const {
        FileSettings s;
        s.directory = pick_(&LogConfiguration::get_log_directory);
        s.keep = pick_(&LogConfiguration::get_log_rotation_file_num);
        s.limit = pick_(&LogConfiguration::get_log_rotation_file_bytes);
        return s;
    }

  private:
    using Segment = std::optional<IpcSharedMemory<ClearableLogConfiguration>>;
    struct Snapshot {
        unsigned char own[sizeof(ClearableLogConfiguration)] = {};
        unsigned char global[sizeof(ClearableLogConfiguration)] = {};
        bool operator==(const Snapshot& o) const {
            return std::memcmp(own, o.own, sizeof own) == 0 &&
                   std::memcmp(global, o.global, sizeof global) == 0;
        }
    };

    static void open_(Segment& segment, const std::string& name) {
        try {
            segment.emplace(name, std::ios_base::in, static_cast<Velmora::Log::IpcPermMode>(0660));
        } catch (const std::system_error& e) {
            std::fprintf(stderr, "velm-logd: settings segment %s left out (%s)\n", name.c_str(),
                         e.what());
        }
    }

    bool take_(Snapshot& s) const {
        if (mOwn) {
            std::memcpy(s.own, &mOwn->get_data(), sizeof s.own);
        }
        if (mGlobal) {
            std::memcpy(s.global, &mGlobal->get_data(), sizeof s.global);
        }
        return mOwn || mGlobal;
    }

    template <class T>
    T pick_(std::pair<bool, T> (LogConfiguration::*get)() const) const {
        if (mSeen) {
            for (const unsigned char* bytes : {mSeen->own, mSeen->global}) {
                LogConfiguration c;
                std::memcpy(static_cast<void*>(&c), bytes, sizeof c);
                if (c.get_spec_version() != 0) {
                    auto [set, value] = (c.*get)();
                    if (set) {
                        return value;
                    }
                }
            }
        }
        return (mLocal.*get)().second;
    }

    LogConfiguration mLocal;
    Segment mGlobal;
    Segment mOwn;
    std::optional<Snapshot> mSeen;
    bool mDefaultsTaken = false;
};

// Records that do not parse: the first is said at once, the ones after it are counted and said
// at most once a minute, so a flood of garbage on the queue cannot flood standard error (and
// whatever file or disk lies behind it).
class UnparsableRecords {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds INTERVAL{60};

    explicit UnparsableRecords(std::FILE* out) : mOut(out) {}

    void add(std::size_t bytes, const char* why, Clock::time_point now = Clock::now()) {
        ++mPending;
        mLastBytes = bytes;
        mLastWhy = why;
        report(now, false);
    }

    // Says what was counted and not said yet, once the minute since the last report is over, or
    // at once with `nowAnyway` (at the end).
    void report(Clock::time_point now, bool nowAnyway) {
        if (mPending == 0 || (!nowAnyway && mReported && now - mLastReport < INTERVAL)) {
            return;
        }
        if (mPending == 1) {
            std::fprintf(mOut, "velm-logd: skipped a record that does not parse (%zu bytes): %s\n",
                         mLastBytes, mLastWhy.c_str());
        } else {
            std::fprintf(mOut,
                         "velm-logd: skipped %llu more records that do not parse (the last, %zu "
                         "bytes: %s)\n",
                         static_cast<unsigned long long>(mPending), mLastBytes, mLastWhy.c_str());
        }
        std::fflush(mOut);
        mPending = 0;
        mReported = true;
        mLastReport = now;
    }

  private:
    std::FILE* mOut;
    std::uint64_t mPending = 0;
    std::size_t mLastBytes = 0;
    std::string mLastWhy;
    bool mReported = false;
    Clock::time_point mLastReport{};
};

// The current log file and its rotated predecessors in one directory. Lines are gathered in a
// buffer and written when it fills, before a rotation, and at flush(); the caller flushes
// whenever the queue runs empty. After a failure (false from open, add or flush) error() says
// what failed, and take_unwritten() hands back every line not safely in a file, so the caller
// can write them elsewhere; the file is then closed.
class FileLog {
  public:
    static constexpr const char* FILE_NAME = "velm-logd.log";
    static constexpr std::size_t BUFFER_BYTES = 64 * 1024;

    FileLog() = default;
    ~FileLog() {
        close_fd_();
        close_dir_();
    }
    FileLog(const FileLog&) = delete;
    FileLog& operator=(const FileLog&) = delete;

    bool is_open() const { return mFd >= 0; }
    const std::string& error() const { return mError; }
    const std::string& path() const { return mPath; }

    // Opens (creating the directory and file as needed) for appending. The directory must be
    // absolute and no symbolic link, and a link or non-file in place of the log file is refused
    // rather than followed.
    bool open(const FileSettings& settings) {
        close_fd_();
        close_dir_();
        mBuffer.clear();
        mSettings = settings;
        mPath = settings.directory + "/" + FILE_NAME;
        if (settings.directory.empty() || settings.directory[0] != '/') {
            return fail_("'" + settings.directory + "' is not an absolute directory", false);
        }
        if (!make_directories_(settings.directory)) {
            if (errno == ELOOP) {
                return fail_(LINKED + settings.directory, false);
            }
            return fail_("cannot create directory " + settings.directory, true);
        }
        mDirFd = ::open(settings.directory.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (mDirFd < 0) {
            if (errno == ELOOP) {
                return fail_(LINKED + settings.directory, false);
            }
            return fail_("cannot open directory " + settings.directory, true);
        }
        mNewest = newest_rotated_();
        if (!open_current_(O_APPEND)) {
            return false;
        }
        struct stat st {};
        if (::fstat(mFd, &st) != 0) {
            return fail_("cannot read " + mPath, true);
        }
        mSize = static_cast<std::uint64_t>(st.st_size);
        prune_();
        return true;
    }

    // New size and count for the same directory: they hold from the next record on; rotated files
    // past a smaller count are removed now.
    void set_limits(std::uint32_t keep, std::uint64_t limit) {
        const bool fewer = keep < mSettings.keep;
        mSettings.keep = keep;
        mSettings.limit = limit;
        if (fewer) {
            prune_();
        }
    }

    bool add(std::string_view line) {
        if (mSize > 0 && mSize + line.size() > mSettings.limit && !rotate_()) {
            mBuffer.append(line);
            return false;
        }
        mBuffer.append(line);
        mSize += line.size();
        return mBuffer.size() < BUFFER_BYTES || flush();
    }

    bool flush() {
        if (mBuffer.empty()) {
            return true;
        }
        if (mFd < 0) {
            return false;
        }
        if (!write_all(mFd, mBuffer)) {
            const int err = errno;
            // No part of a record stays in the file: the whole buffer goes elsewhere.
            (void)::ftruncate(mFd, static_cast<off_t>(mSize - mBuffer.size()));
            errno = err;
            return fail_("cannot write " + mPath, true);
        }
        mBuffer.clear();
        return true;
    }

    std::string take_unwritten() {
        close_fd_();
        return std::exchange(mBuffer, std::string());
    }

    // Writes what is buffered and closes; false (see error()) when the write failed.
    bool close() {
        const bool ok = flush();
        if (ok) {
            close_fd_();
        }
        return ok;
    }

  private:
    static constexpr const char* LINKED = "refusing a log directory that is a symbolic link: ";

    static std::string rotated_name_(std::uint64_t number) {
        return std::string(FILE_NAME) + "." + std::to_string(number);
    }
    std::string rotated_(std::uint64_t number) const {
        return mSettings.directory + "/" + rotated_name_(number);
    }

    // The number of a rotated file's name (velm-logd.log.N, N from 1, no leading zero), else 0.
    static std::uint64_t rotated_number_(std::string_view name) {
        const std::string_view prefix = "velm-logd.log.";
        if (name.substr(0, prefix.size()) != prefix || name.size() == prefix.size() ||
            name.size() > prefix.size() + 19) {
            return 0;
        }
        const std::string_view digits = name.substr(prefix.size());
        if (digits.find_first_not_of("0123456789") != std::string_view::npos || digits[0] == '0') {
            return 0;
        }
        return std::stoull(std::string(digits));
    }

    // Calls `visit` with the number of every rotated file in the directory.
    template <class Visit>
    void for_each_rotated_(Visit visit) const {
        const int fd = ::dup(mDirFd);
        DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (dir == nullptr) {
            if (fd >= 0) {
                ::close(fd);
            }
            return;
        }
        ::rewinddir(dir);
        while (const dirent* entry = ::readdir(dir)) {
            if (const std::uint64_t number = rotated_number_(entry->d_name)) {
                visit(number, entry->d_name);
            }
        }
        ::closedir(dir);
    }

    std::uint64_t newest_rotated_() const {
        std::uint64_t newest = 0;
        for_each_rotated_(
            [&newest](std::uint64_t n, const char*) { newest = std::max(newest, n); });
        return newest;
    }

    // Removes a rotated file of ours: a regular file (a link or anything else under that name is
    // not ours to remove), through the directory held open.
    void remove_rotated_(const char* name) const {
        struct stat st {};
        if (::fstatat(mDirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            (void)::unlinkat(mDirFd, name, 0);
        }
    }

    void close_dir_() {
        if (mDirFd >= 0) {
            ::close(mDirFd);
            mDirFd = -1;
        }
    }

    bool fail_(const std::string& what, bool withErrno) {
        mError = withErrno ? what + ": " + std::strerror(errno) : what;
        return false;
    }

    void close_fd_() {
        if (mFd >= 0) {
            ::close(mFd);
            mFd = -1;
        }
    }

    // Creates the missing directories of the path; the last one must then be a directory, not a
    // link to one.
    static bool make_directories_(const std::string& dir) {
        for (std::size_t pos = 1; pos != std::string::npos;) {
            pos = dir.find('/', pos + 1);
            const std::string part = dir.substr(0, pos);
            if (::mkdir(part.c_str(), 0750) != 0 && errno != EEXIST) {
                return false;
            }
        }
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0) {
            return false;
        }
        if (S_ISLNK(st.st_mode)) {
            errno = ELOOP;
            return false;
        }
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return false;
        }
        return true;
    }

    bool open_current_(int extra) {
        mFd = ::openat(mDirFd, FILE_NAME,
                       O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | extra, 0640);
        if (mFd < 0) {
            return fail_("cannot open " + mPath, true);
        }
        struct stat st {};
        if (::fstat(mFd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close_fd_();
            errno = EINVAL;
            return fail_("cannot use " + mPath + " (not a regular file)", true);
        }
        return true;
    }

    bool rotate_() {
        if (!flush()) {
            return false;
        }
        if (mSettings.keep == 0) {
            // The one file starts again empty; O_APPEND puts the next line at its new end.
            if (::ftruncate(mFd, 0) != 0) {
                return fail_("cannot empty " + mPath, true);
            }
            mSize = 0;
            return true;
        }
        close_fd_();
        const std::uint64_t next = mNewest + 1;
        if (::renameat(mDirFd, FILE_NAME, mDirFd, rotated_name_(next).c_str()) != 0) {
            return fail_("cannot rotate " + mPath + " to " + rotated_(next), true);
        }
        mNewest = next;
        if (next > mSettings.keep) {
            remove_rotated_(rotated_name_(next - mSettings.keep).c_str());
        }
        if (!open_current_(O_APPEND | O_TRUNC)) {
            return false;
        }
        mSize = 0;
        return true;
    }

    // Removes the rotated files older than the kept count: all but the `keep` highest numbers.
    void prune_() {
        if (mDirFd < 0) {
            return;
        }
        const std::uint64_t keep = mSettings.keep;
        const std::uint64_t newest = mNewest;
        for_each_rotated_([this, keep, newest](std::uint64_t n, const char* name) {
            if (n <= newest && newest - n >= keep) {
                remove_rotated_(name);
            }
        });
    }

    FileSettings mSettings;
    std::string mPath;
    std::string mError;
    std::string mBuffer;
    std::uint64_t mSize = 0;    // of the file, buffered lines included
    std::uint64_t mNewest = 0;  // number of the newest rotated file, 0 for none
    int mFd = -1;
    int mDirFd = -1;
};

}  // namespace velm_logd
