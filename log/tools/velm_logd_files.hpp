// velm-logd's log files: where the settings segments say (log-directory), rotated by size
// (rotation-file-bytes) and count (rotation-file-num), and the settings themselves, read from the
// segments as the loggers read their levels (the logger's own segment, else the global one, else
// the local default).
//
// Files: DIR/velm-logd.log is written; on rotation it becomes velm-logd.log.1, the .1 becomes .2
// and so on, and a file past the kept count is replaced or removed. With a count of 0 there is
// only velm-logd.log, emptied when the next record would pass the size. A record always goes
// whole into one file: a file is rotated before a record that would take it past the size, and a
// record larger than the size alone gets a file to itself.
//
// Single-threaded: the daemon's receive loop owns both classes.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
    ~FileLog() { close_fd_(); }
    FileLog(const FileLog&) = delete;
    FileLog& operator=(const FileLog&) = delete;

    bool is_open() const { return mFd >= 0; }
    const std::string& error() const { return mError; }
    const std::string& path() const { return mPath; }

    // Opens (creating the directory and file as needed) for appending. The directory comes from
    // another process's settings: it must be absolute, and a link or non-file in place of the log
    // file is refused rather than followed.
    bool open(const FileSettings& settings) {
        close_fd_();
        mBuffer.clear();
        mSettings = settings;
        mPath = settings.directory + "/" + FILE_NAME;
        if (settings.directory.empty() || settings.directory[0] != '/') {
            return fail_("'" + settings.directory + "' is not an absolute directory", false);
        }
        if (!make_directories_(settings.directory)) {
            return fail_("cannot create directory " + settings.directory, true);
        }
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
    std::string rotated_(std::uint32_t index) const { return mPath + "." + std::to_string(index); }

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

    static bool make_directories_(const std::string& dir) {
        for (std::size_t pos = 1; pos != std::string::npos;) {
            pos = dir.find('/', pos + 1);
            const std::string part = dir.substr(0, pos);
            if (::mkdir(part.c_str(), 0750) != 0 && errno != EEXIST) {
                return false;
            }
        }
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0) {
            return false;
        }
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return false;
        }
        return true;
    }

    bool open_current_(int extra) {
        mFd = ::open(mPath.c_str(),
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
        // Shift the run of rotated files that exists (.1, .2, ...), not every number up to the
        // count: the count may be large. The last kept one is replaced by its successor.
        std::uint32_t last = 0;
        struct stat st {};
        while (last + 1 < mSettings.keep && ::lstat(rotated_(last + 1).c_str(), &st) == 0) {
            ++last;
        }
        for (std::uint32_t k = last; k >= 1; --k) {
            if (::rename(rotated_(k).c_str(), rotated_(k + 1).c_str()) != 0) {
                return fail_("cannot rotate " + rotated_(k), true);
            }
        }
        if (::rename(mPath.c_str(), rotated_(1).c_str()) != 0) {
            return fail_("cannot rotate " + mPath, true);
        }
        if (!open_current_(O_APPEND | O_TRUNC)) {
            return false;
        }
        mSize = 0;
        return true;
    }

    // Removes the rotated files numbered past the kept count.
    void prune_() {
        DIR* dir = ::opendir(mSettings.directory.c_str());
        if (dir == nullptr) {
            return;
        }
        const std::string prefix = std::string(FILE_NAME) + ".";
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name(entry->d_name);
            if (name.substr(0, prefix.size()) != prefix || name.size() == prefix.size() ||
                name.size() > prefix.size() + 10) {
                continue;
            }
            const std::string_view digits = name.substr(prefix.size());
            if (digits.find_first_not_of("0123456789") != std::string_view::npos ||
                digits[0] == '0') {
                continue;
            }
            if (std::stoull(std::string(digits)) > mSettings.keep) {
                (void)::unlinkat(::dirfd(dir), entry->d_name, 0);
            }
        }
        ::closedir(dir);
    }

    FileSettings mSettings;
    std::string mPath;
    std::string mError;
    std::string mBuffer;
    std::uint64_t mSize = 0;  // of the file, buffered lines included
    int mFd = -1;
};

}  // namespace velm_logd
