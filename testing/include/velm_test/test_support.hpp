// Shared test helpers: time-outs scaled by one multiplier, unique names for OS objects,
// per-test temporary directories, process resource counts, and the command line that runs a
// program built in this tree (through the emulator in a cross build).
//
// Tests never sleep to synchronise; they wait on an event with a time-out from scaled(), so the
// same suite passes natively and under emulation (VELM_TEST_TIMEOUT_SCALE=10, say).
#pragma once

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velm_test {

// Multiplier for every time-out a test waits with (VELM_TEST_TIMEOUT_SCALE, default 1).
inline double time_scale() {
    static const double scale = [] {
        const char* text = std::getenv("VELM_TEST_TIMEOUT_SCALE");
        double value = text != nullptr ? std::atof(text) : 1.0;
        return value >= 1.0 ? value : 1.0;
    }();
    return scale;
}

template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> base) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(base);
    return std::chrono::milliseconds(static_cast<long long>(ms.count() * time_scale()));
}

// A name no other test (in this or a parallel process) uses: prefix, pid and a counter.
inline std::string unique_name(const std::string& prefix) {
    static std::atomic<unsigned> counter{0};
    return prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

// Looks at `done` until it holds or `timeout` passes; true when it held. For events that show
// only as state another process leaves (a file's contents, say): the look is repeated at a short
// interval, and the time-out bounds the wait, never the event's timing.
template <class Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A private directory, removed with everything in it when the object goes.
class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "velm_test_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        mPath = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(mPath, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return mPath; }
    std::string file(const std::string& name) const { return (mPath / name).string(); }

  private:
    std::filesystem::path mPath;
};

// Entries of a /proc/self directory, e.g. "fd" or "task": open descriptors, live threads.
inline std::size_t proc_self_count(const char* dir) {
    std::size_t n = 0;
    std::string path = std::string("/proc/self/") + dir;
    if (DIR* d = ::opendir(path.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') {
                ++n;
            }
        }
        ::closedir(d);
    }
    return n;
}
inline std::size_t open_fd_count() {
    return proc_self_count("fd") - 1;
}  // minus opendir's own
#ifdef VELM_TEST_EMULATOR
// Under qemu-user, joining a thread returns before the emulator has finished the host thread
// that ran it, so /proc/self/task lists it a little longer. That host thread has every signal
// blocked, SIGSEGV and SIGBUS included, which a thread still running program code never has (the
// emulator keeps those two open for itself). Count the threads not so marked, once no marked one
// is left; a thread only passing through the emulator's signal handling is marked for a moment.
inline bool emulator_thread_finished(const std::string& tid) {
    std::FILE* status = std::fopen(("/proc/self/task/" + tid + "/status").c_str(), "r");
    if (status == nullptr) {
        return true;  // gone already: the next look will not list it
    }
    unsigned long long blocked = 0;
    bool found = false;
    char line[256];
    while (!found && std::fgets(line, sizeof line, status) != nullptr) {
        found = std::sscanf(line, "SigBlk: %llx", &blocked) == 1;
    }
    std::fclose(status);
    const unsigned long long emulator_own = (1ULL << (SIGSEGV - 1)) | (1ULL << (SIGBUS - 1));
    return found && (blocked & emulator_own) == emulator_own;
}

inline std::size_t emulated_thread_count() {
    const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(1));
    for (;;) {
        std::size_t running = 0;
        std::size_t finished = 0;
        if (DIR* d = ::opendir("/proc/self/task")) {
            while (dirent* e = ::readdir(d)) {
                if (e->d_name[0] != '.') {
                    ++(emulator_thread_finished(e->d_name) ? finished : running);
                }
            }
            ::closedir(d);
        }
        if (finished == 0 || std::chrono::steady_clock::now() >= deadline) {
            return running;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}
#endif

#if defined(__SANITIZE_THREAD__)
#define VELM_TEST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELM_TEST_THREAD_SANITIZER 1
#endif
#endif
inline std::size_t thread_count() {
#ifdef VELM_TEST_THREAD_SANITIZER
    // ThreadSanitizer starts a helper thread of its own at the first thread a process creates;
    // have it running before the first count, so that counts before and after compare.
    static const bool sanitizer_thread_started = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)sanitizer_thread_started;
#endif
#ifdef VELM_TEST_EMULATOR
    return emulated_thread_count();
#else
    return proc_self_count("task");
#endif
}

// True once the process runs n threads, within timeout (scaled). A thread can still be listed a
// moment after its join returned: the kernel wakes the joiner as the thread lets go of its memory,
// before the thread is gone from /proc/self/task. So a count taken right after a join is compared
// this way; a thread that keeps running fails it all the same.
inline bool thread_count_becomes(std::size_t n,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(1)) {
    return wait_until([n] { return thread_count() == n; }, scaled(timeout));
}

// The emulator's command line as separate words, e.g. {"/usr/bin/qemu-aarch64", "-L", "/"} in
// the aarch64 build; empty in a native build. Comes from the build (VELM_TEST_EMULATOR).
inline std::vector<std::string> emulator_prefix() {
    std::vector<std::string> words;
#ifdef VELM_TEST_EMULATOR
    std::string line = VELM_TEST_EMULATOR;
    std::size_t pos = 0;
    while ((pos = line.find_first_not_of(' ', pos)) != std::string::npos) {
        std::size_t end = line.find(' ', pos);
        if (end == std::string::npos) {
            end = line.size();
        }
        words.push_back(line.substr(pos, end - pos));
        pos = end;
    }
#endif
    return words;
}

// argv for running a program built in this tree: {program, args...}, preceded by the emulator's
// words in a cross build, where the kernel may not know how to start the program itself. Every
// test that execs or spawns a built program goes through this (execv(argv[0], ...)).
inline std::vector<std::string> with_emulator(std::vector<std::string> argv) {
    std::vector<std::string> full = emulator_prefix();
    full.insert(full.end(), std::make_move_iterator(argv.begin()),
                std::make_move_iterator(argv.end()));
    return full;
}

// The same as one /bin/sh command line (for popen or system), each word single-quoted.
inline std::string shell_command(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& word : with_emulator(argv)) {
        if (!line.empty()) {
            line += ' ';
        }
        line += '\'';
        for (char c : word) {
            if (c == '\'') {
                line += "'\\''";
            } else {
                line += c;
            }
        }
        line += '\'';
    }
    return line;
}

}  // namespace velm_test
