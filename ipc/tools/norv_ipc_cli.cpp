// norv-ipc: a client for IPC services on libnorv_ipc_svc_shared.
//
//   norv-ipc call <url> <cmd> [--hex HEX | --text TEXT] [--timeout MS]
//   norv-ipc listen <url> [--count N] [--timeout MS]
//
// Exit status: 0 answered (whatever the status in the answer) or all events seen, 1 bad command
// line, 2 time-out, 3 transport error or malformed answer.
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velm_ipc_client.hpp"
#include "velm_ipc_common_types.h"
#include "velm_ipc_utils.h"
#include "velm_status.h"

namespace {

// Doubles as the "nothing wrong" result of url_error, so its callers compare against this value
// before they go on.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitTimeout = 2;
constexpr int kExitTransport = 3;
constexpr long kDefaultTimeoutMs = 5000;

const char* const kUsage =
    "usage: norv-ipc call <url> <cmd> [--hex HEX | --text TEXT] [--timeout MS]\n"
    "       norv-ipc listen <url> [--count N] [--timeout MS]\n"
    "       norv-ipc --help | --version\n";

// The default of 5000 ms and the range 0..63 are plain text here, so a change to kDefaultTimeoutMs
// or to the checks in run_call has to be repeated by hand.
const char* const kCallHelp =
    "usage: norv-ipc call <url> <cmd> [--hex HEX | --text TEXT] [--timeout MS]\n"
    "\n"
    "Sends command <cmd> (0..63) with the payload to a synchronous or asynchronous URL and\n"
    "prints the answer's status (number and name) and payload (hex, and text when printable).\n"
    "<url> is ipc://PATH, tcp://HOST:PORT or inproc://NAME, at most 63 characters.\n"
    "  --hex HEX      payload as hexadecimal digits (spaces allowed)\n"
    "  --text TEXT    payload as the bytes of TEXT\n"
    "  --timeout MS   give up after MS milliseconds (default 5000): exit status 2\n"
    "Exit status: 0 answered, 1 bad command line, 2 time-out, 3 transport error.\n";

const char* const kListenHelp =
    "usage: norv-ipc listen <url> [--count N] [--timeout MS]\n"
    "\n"
    "Subscribes to every event published at <url> and prints each one.\n"
    "<url> is ipc://PATH, tcp://HOST:PORT or inproc://NAME, at most 63 characters.\n"
    "  --count N      end after N events (exit status 0)\n"
    "  --timeout MS   end when no event came for MS milliseconds (exit status 2)\n"
    "Exit status: 0 done, 1 bad command line, 2 time-out, 3 transport error.\n";

// Accepts a whole number between min and max inclusive, else nullopt. Base 0 lets the prefix
// choose the radix: "16", "0x10" and "020" all give 16.
std::optional<long> parse_number(const char* text, long min, long max) {
    char* end = nullptr;
    // strtol leaves errno alone on success, so a stale value would otherwise make a good number
    // look out of range.
    errno = 0;
    long value = std::strtol(text, &end, 0);
    // end == text catches input without digits, such as an empty string; *end catches trailing
    // characters, as in "5x"; errno catches overflow of long.
    if (errno != 0 || end == text || *end != '\0' || value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

// Joins digits two at a time, with high holding the first of a pair, or -1 between pairs.
// Whitespace is skipped even inside a pair, so "4f 4B" and "4 f4b" both give the bytes 4f 4b.
// Empty text gives an empty payload, not an error.
std::optional<std::vector<std::uint8_t>> parse_hex(const std::string& text) {
    std::vector<std::uint8_t> out;
    int high = -1;
    for (char c : text) {
        // The cast matters because the <cctype> functions are undefined for negative values, which
        // a plain char above 127 can have.
        if (std::isspace(static_cast<unsigned char>(c))) {
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
        // Letters are lowered first, so 'F' and 'f' both give 'f' - 'a' + 10 = 15.
        const int nibble = std::isdigit(static_cast<unsigned char>(c))
                               ? c - '0'
                               : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        if (high < 0) {
            high = nibble;
        } else {
            // The shift binds tighter than the OR: 4 then 15 gives 64 | 15 = 79, the byte 4f.
            out.push_back(static_cast<std::uint8_t>(high << 4 | nibble));
            high = -1;
        }
    }
    // A digit is left without its partner, so an odd count such as "abc" is refused instead of
    // padded.
    if (high >= 0) {
        return std::nullopt;
    }
    return out;
}

void print_payload(const std::uint8_t* data, std::size_t len) {
    std::printf("length: %zu\n", len);
    if (len == 0) {
        return;
    }
    std::printf("hex:");
    bool printable = true;
    for (std::size_t i = 0; i < len; ++i) {
        std::printf(" %02x", data[i]);
        // One unprintable byte turns this off for the rest of the payload; the text line is then
        // left out and only the hex remains.
        printable = printable && (std::isprint(data[i]) || data[i] == '\n' || data[i] == '\t');
    }
    std::printf("\n");
    if (printable) {
        // The precision bounds the read, as the payload carries no terminating null. A null byte
        // inside it would have cleared printable.
        std::printf("text: %.*s\n", static_cast<int>(len), reinterpret_cast<const char*>(data));
    }
}

// A call or subscription that did not get through: exit status 2 for a time-out, else 3.
int transport_error(const char* what, norv_statusCode_t status) {
    std::fprintf(stderr, "norv-ipc: %s: %u (%s)\n", what, static_cast<unsigned>(status),
                 NorvIpc_StatusName(status));
    return status == NORV_STATUS_TIMEOUT ? kExitTimeout : kExitTransport;
}

// Returns the exit status so that callers can report and leave in one statement.
int usage_error(const char* message, const char* help) {
    std::fprintf(stderr, "norv-ipc: %s\n%s", message, help);
    return kExitUsage;
}

// The library's own check, so that a URL it would refuse is a bad command line named as such.
int url_error(const std::string& url, const char* help) {
    const char* problem = NorvIpc_UrlProblem(url.c_str());
    if (problem == nullptr) {
        return kExitOk;
    }
    return usage_error(("URL \"" + url + "\" " + problem).c_str(), help);
}

// argv starts after the word "call". All arguments are checked before the client opens, so a bad
// command line ends with status 1 without any connection attempt.
int run_call(int argc, char** argv) {
    std::vector<std::string> positional;
    std::vector<std::uint8_t> payload;
    long timeout = kDefaultTimeoutMs;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option given last, without its value, skips its own branch and ends in the "unknown
        // or incomplete option" one.
        const bool has_value = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kCallHelp, stdout);
            return kExitOk;
        } else if (arg == "--hex" && has_value) {
            // Stepping i here consumes the value, so it is never looked at as an option itself.
            auto bytes = parse_hex(argv[++i]);
            if (!bytes) {
                return usage_error("--hex takes pairs of hexadecimal digits", kCallHelp);
            }
            // Replaces any earlier payload: of several --hex and --text options the last one
            // counts.
            payload = *bytes;
        } else if (arg == "--text" && has_value) {
            const char* text = argv[++i];
            payload.assign(text, text + std::strlen(text));
        } else if (arg == "--timeout" && has_value) {
            auto ms = parse_number(argv[++i], 1, 3600000);
            if (!ms) {
                return usage_error("--timeout takes 1 to 3600000 milliseconds", kCallHelp);
            }
            timeout = *ms;
        } else if (arg.rfind("--", 0) == 0) {
            // Only a double dash is caught. A word such as "-1" becomes positional and is refused
            // later by the range check on <cmd>.
            return usage_error(("unknown or incomplete option " + arg).c_str(), kCallHelp);
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2) {
        return usage_error("call needs <url> and <cmd>", kCallHelp);
    }
    if (const int bad = url_error(positional[0], kCallHelp); bad != kExitOk) {
        return bad;
    }
    auto cmd = parse_number(positional[1].c_str(), 0, NORV_IPC_SVC_MAX_CMD);
    if (!cmd) {
        return usage_error("<cmd> is a number from 0 to 63", kCallHelp);
    }
    if (payload.size() > NORV_IPC_MAX_MSG_BUF_LEN) {
        return usage_error("the payload is limited to 1 MiB", kCallHelp);
    }

    norv::ipc::Client client;
    norv_statusCode_t status = client.open(positional[0]);
    if (status != NORV_STATUS_OK) {
        return transport_error("cannot dial", status);
    }
    // The narrowing cannot lose anything, since the parser caps the value at 3600000.
    client.set_timeout(static_cast<std::int32_t>(timeout));
    const norv::ipc::Answer answer = client.call(*cmd, payload);
    // Tested ahead of the general failure below to get its own message; the exit status would be 3
    // either way.
    if (answer.status() == NORV_STATUS_IPC_EPROTO) {
        std::fprintf(stderr, "norv-ipc: malformed answer\n");
        return kExitTransport;
    }
    if (!answer) {
        return transport_error("no answer", answer.status());
    }
    std::printf("command: %ld\n", *cmd);
    std::printf("status: %u (%s)\n", answer.answer_status(),
                NorvIpc_StatusName(static_cast<norv_statusCode_t>(answer.answer_status())));
    print_payload(answer.bytes().data, answer.size());
    return kExitOk;
}

int run_listen(int argc, char** argv) {
    std::vector<std::string> positional;
    // -1 stands for no limit here and for no time-out below. Neither can come from the command
    // line, where both options start at 1.
    long count = -1;
    long timeout = -1;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kListenHelp, stdout);
            return kExitOk;
        } else if (arg == "--count" && has_value) {
            auto n = parse_number(argv[++i], 1, 1000000000);
            if (!n) {
                return usage_error("--count takes a positive number", kListenHelp);
            }
            count = *n;
        } else if (arg == "--timeout" && has_value) {
            auto ms = parse_number(argv[++i], 1, 3600000);
            if (!ms) {
                return usage_error("--timeout takes 1 to 3600000 milliseconds", kListenHelp);
            }
            timeout = *ms;
        } else if (arg.rfind("--", 0) == 0) {
            return usage_error(("unknown or incomplete option " + arg).c_str(), kListenHelp);
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 1) {
        return usage_error("listen needs <url>", kListenHelp);
    }
    if (const int bad = url_error(positional[0], kListenHelp); bad != kExitOk) {
        return bad;
    }
    // Events are printed on the subscription's thread; this one waits for the count or the
    // time-out.
    std::mutex lock;
    std::condition_variable changed;
    long seen = 0;
    // Declared after the mutex, the condition variable and the counter, so it is destroyed before
    // them: its callback holds references to all three.
    norv::ipc::Subscription subscription;
    const norv_statusCode_t status =
        subscription.subscribe(positional[0], [&](NorvIpc_EventId id, norv::ipc::ByteView data) {
            // Covers the printing as well as seen, so the main thread cannot see the count reached
            // before the last event is fully written.
            std::lock_guard<std::mutex> guard(lock);
            // Events can still arrive between the last wanted one and the end of the subscription.
            // With --count 2 a third is dropped here, unprinted.
            if (count >= 0 && seen >= count) {
                return;
            }
            std::printf("event: %u\n", static_cast<unsigned>(id));
            print_payload(data.data, data.size);
            // Output to a pipe or file is fully buffered, so without this a reader would not see
            // the event when it happens.
            std::fflush(stdout);
            ++seen;
            changed.notify_all();
        });
    if (status != NORV_STATUS_OK) {
        return transport_error("cannot dial", status);
    }
    std::printf("listening on %s\n", positional[0].c_str());
    std::fflush(stdout);
    std::unique_lock<std::mutex> guard(lock);
    // Tested under the lock before any wait, so events that arrived since subscribing already
    // count.
    while (count < 0 || seen < count) {
        // A fresh snapshot each round restarts the time-out after every wake-up: it measures the
        // silence since then, not the total run time. The predicate also absorbs spurious
        // wake-ups.
        const long before = seen;
        const auto more = [&] { return seen != before; };
        if (timeout < 0) {
            changed.wait(guard, more);
        } else if (!changed.wait_for(guard, std::chrono::milliseconds(timeout), more)) {
            // Lets a waiting callback proceed while the message is written.
            guard.unlock();
            return transport_error("no event", NORV_STATUS_TIMEOUT);
        }
    }
    // guard is the newest local, so it releases the lock before the subscription is torn down.
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        // Usage goes to stderr with status 1 when the command is missing; help that was asked for
        // goes to stdout with status 0.
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::printf("%s\n%s\n%s", kUsage, kCallHelp, kListenHelp);
        return kExitOk;
    }
    if (command == "--version") {
        std::printf("norv-ipc %s\n", VELM_VERSION);
        return kExitOk;
    }
    if (command == "call") {
        // Drops the program name and the command word, so the handler's index 0 is the first real
        // argument.
        return run_call(argc - 2, argv + 2);
    }
    if (command == "listen") {
        return run_listen(argc - 2, argv + 2);
    }
    std::fprintf(stderr, "norv-ipc: unknown command %s\n%s", command.c_str(), kUsage);
    return kExitUsage;
}
