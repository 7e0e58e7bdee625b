// norv-ipc: a client for IPC services on libnorv_ipc_svc_shared.
//
//   norv-ipc call <url> <cmd> [--hex HEX | --text TEXT] [--timeout MS]
//   norv-ipc listen <url> [--count N] [--timeout MS]
//
// Exit status: 0 answered (whatever the status in the answer) or all events seen, 1 bad command
// line, 2 time-out, 3 transport error or malformed answer.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nng/nng.h>
#include <nng/protocol/pubsub0/sub.h>
#include <nng/protocol/reqrep0/req.h>

#include "velm_ipc_common_types.h"
#include "velm_status.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitTimeout = 2;
constexpr int kExitTransport = 3;
constexpr long kDefaultTimeoutMs = 5000;

const char* const kUsage =
    "usage: norv-ipc call <url> <cmd> [--hex HEX | --text TEXT] [--timeout MS]\n"
    "       norv-ipc listen <url> [--count N] [--timeout MS]\n"
    "       norv-ipc --help\n";

const char* const kCallHelp =
    "usage: norv-ipc call <url> <cmd> [--hex HEX | --text TEXT] [--timeout MS]\n"
    "\n"
    "Sends command <cmd> (0..255) with the payload to a synchronous or asynchronous URL and\n"
    "prints the answer's status (number and name) and payload (hex, and text when printable).\n"
    "  --hex HEX      payload as hexadecimal digits (spaces allowed)\n"
    "  --text TEXT    payload as the bytes of TEXT\n"
    "  --timeout MS   give up after MS milliseconds (default 5000): exit status 2\n"
    "Exit status: 0 answered, 1 bad command line, 2 time-out, 3 transport error.\n";

const char* const kListenHelp =
    "usage: norv-ipc listen <url> [--count N] [--timeout MS]\n"
    "\n"
    "Subscribes to every event published at <url> and prints each one.\n"
    "  --count N      end after N events (exit status 0)\n"
    "  --timeout MS   end when no event came for MS milliseconds (exit status 2)\n"
    "Exit status: 0 done, 1 bad command line, 2 time-out, 3 transport error.\n";

// Every status a one-byte answer can carry (the answer keeps the low eight bits).
const char* status_name(unsigned value) {
    static const std::pair<unsigned, const char*> names[] = {
        {0, "NORV_STATUS_OK"},
        {1, "NORV_STATUS_ERROR"},
        {2, "NORV_STATUS_INVALID_PARAMETER"},
        {3, "NORV_STATUS_NO_MEMORY"},
        {4, "NORV_STATUS_BUSY"},
        {5, "NORV_STATUS_TIMEOUT"},
        {6, "NORV_STATUS_ALREADY_INITIALIZED"},
        {7, "NORV_STATUS_UNINITIALIZED"},
        {8, "NORV_STATUS_TRY_AGAIN"},
        {9, "NORV_STATUS_NOT_SUPPORTED"},
        {10, "NORV_STATUS_UNKNOWN"},
        {11, "NORV_STATUS_NULL_POINTER"},
        {12, "NORV_STATUS_INVALID_REQUEST"},
        {13, "NORV_STATUS_BAD_VALUE_MW"},
        {14, "NORV_STATUS_NOT_FOUND"},
        {15, "NORV_STATUS_PARTIAL_SUCCESS"},
        {16, "NORV_STATUS_PERMISSION_DENIED"},
        {17, "NORV_STATUS_ALREADY_EXISTS"},
        {18, "NORV_STATUS_RESOURCE_EXHAUSTED"},
        {19, "NORV_STATUS_CJSON_PARSE_FAILED"},
        {20, "NORV_STATUS_CJSON_SERIALIZE_FAILED"},
        {100, "NORV_STATUS_IPC_OK"},
        {101, "NORV_STATUS_IPC_EINTR"},
        {102, "NORV_STATUS_IPC_ENOMEM"},
        {103, "NORV_STATUS_IPC_EINVAL"},
        {104, "NORV_STATUS_IPC_EBUSY"},
        {105, "NORV_STATUS_IPC_ETIMEDOUT"},
        {106, "NORV_STATUS_IPC_ECONNREFUSED"},
        {107, "NORV_STATUS_IPC_ECLOSED"},
        {108, "NORV_STATUS_IPC_EAGAIN"},
        {109, "NORV_STATUS_IPC_ENOTSUP"},
        {110, "NORV_STATUS_IPC_EADDRINUSE"},
        {111, "NORV_STATUS_IPC_ESTATE"},
        {112, "NORV_STATUS_IPC_ENOENT"},
        {113, "NORV_STATUS_IPC_EPROTO"},
        {114, "NORV_STATUS_IPC_EUNREACHABLE"},
        {115, "NORV_STATUS_IPC_EADDRINVAL"},
        {116, "NORV_STATUS_IPC_EPERM"},
        {117, "NORV_STATUS_IPC_EMSGSIZE"},
        {118, "NORV_STATUS_IPC_ECONNRESET"},
        {119, "NORV_STATUS_IPC_ECONNABORTED"},
        {120, "NORV_STATUS_IPC_ECANCELED"},
        {121, "NORV_STATUS_IPC_ENOFILES"},
        {122, "NORV_STATUS_IPC_ENOSPC"},
        {123, "NORV_STATUS_IPC_EEXIST"},
        {124, "NORV_STATUS_IPC_EREADONLY"},
        {125, "NORV_STATUS_IPC_EWRITEONLY"},
        {126, "NORV_STATUS_IPC_ECRYPTO"},
        {127, "NORV_STATUS_IPC_EPEERAUTH"},
        {128, "NORV_STATUS_IPC_ENOARG"},
        {129, "NORV_STATUS_IPC_EAMBIGUOUS"},
        {130, "NORV_STATUS_IPC_EBADTYPE"},
        {131, "NORV_STATUS_IPC_ECONNSHUT"},
        {132, "NORV_STATUS_IPC_EINTERNAL"},
        {133, "NORV_STATUS_IPC_SOCKET_ALREADY_EXISTED"},
        {134, "NORV_STATUS_IPC_SOCKET_INDEX_ASSIGNED"},
        {135, "NORV_STATUS_IPC_SOCKET_PARSE_ERROR"},
        {136, "NORV_STATUS_IPC_SOCKET_INDEX_ASSIGN_FAILED"},
        {137, "NORV_STATUS_IPC_SOCKET_INDEX_NOT_FOUND"},
        {138, "NORV_STATUS_IPC_SOCKET_HEARTBEAT_RECEIVED"},
        {139, "NORV_STATUS_IPC_SOCKET_COMMAND_UNSUPPORTED"},
    };
    for (const auto& [number, name] : names) {
        if (number == value) {
            return name;
        }
    }
    return "unnamed";
}

// Owns one NNG socket (closed once, on destruction).
class Socket {
  public:
    Socket() = default;
    ~Socket() {
        if (mOpen) {
            nng_close(mSock);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int open_req() { return adopt(nng_req0_open(&mSock)); }
    int open_sub() { return adopt(nng_sub0_open(&mSock)); }
    nng_socket get() const { return mSock; }

  private:
    int adopt(int rv) {
        mOpen = rv == 0;
        return rv;
    }
    nng_socket mSock = NNG_SOCKET_INITIALIZER;
    bool mOpen = false;
};

std::optional<long> parse_number(const char* text, long min, long max) {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::vector<std::uint8_t>> parse_hex(const std::string& text) {
    std::vector<std::uint8_t> out;
    int high = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
        const int nibble = std::isdigit(static_cast<unsigned char>(c))
                               ? c - '0'
                               : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        if (high < 0) {
            high = nibble;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | nibble));
            high = -1;
        }
    }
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
        printable = printable && (std::isprint(data[i]) || data[i] == '\n' || data[i] == '\t');
    }
    std::printf("\n");
    if (printable) {
        std::printf("text: %.*s\n", static_cast<int>(len), reinterpret_cast<const char*>(data));
    }
}

int transport_error(const char* what, int rv) {
    std::fprintf(stderr, "norv-ipc: %s: %s\n", what, nng_strerror(rv));
    return rv == NNG_ETIMEDOUT ? kExitTimeout : kExitTransport;
}

int usage_error(const char* message, const char* help) {
    std::fprintf(stderr, "norv-ipc: %s\n%s", message, help);
    return kExitUsage;
}

int run_call(int argc, char** argv) {
    std::vector<std::string> positional;
    std::vector<std::uint8_t> payload;
    long timeout = kDefaultTimeoutMs;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kCallHelp, stdout);
            return kExitOk;
        } else if (arg == "--hex" && has_value) {
            auto bytes = parse_hex(argv[++i]);
            if (!bytes) {
                return usage_error("--hex takes pairs of hexadecimal digits", kCallHelp);
            }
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
            return usage_error(("unknown or incomplete option " + arg).c_str(), kCallHelp);
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2) {
        return usage_error("call needs <url> and <cmd>", kCallHelp);
    }
    auto cmd = parse_number(positional[1].c_str(), 0, 255);
    if (!cmd) {
        return usage_error("<cmd> is a number from 0 to 255", kCallHelp);
    }
    if (payload.size() > NORV_IPC_MAX_MSG_BUF_LEN) {
        return usage_error("the payload is limited to 1 MiB", kCallHelp);
    }

    std::vector<std::uint8_t> request(NORV_IPC_HEADER_SIZE + payload.size(), 0);
    request[0] = static_cast<std::uint8_t>(*cmd);
    const auto len = static_cast<std::uint32_t>(payload.size());
    std::memcpy(request.data() + 4, &len, sizeof(len));
    if (!payload.empty()) {
        std::memcpy(request.data() + NORV_IPC_HEADER_SIZE, payload.data(), payload.size());
    }

    Socket sock;
    int rv = sock.open_req();
    if (rv != 0) {
        return transport_error("cannot open a request socket", rv);
    }
    nng_socket_set_ms(sock.get(), NNG_OPT_SENDTIMEO, static_cast<nng_duration>(timeout));
    nng_socket_set_ms(sock.get(), NNG_OPT_RECVTIMEO, static_cast<nng_duration>(timeout));
    nng_socket_set_size(sock.get(), NNG_OPT_RECVMAXSZ, 2u << 20);
    // Non-blocking: a service that is not up yet is waited for, within the time-out.
    if ((rv = nng_dial(sock.get(), positional[0].c_str(), nullptr, NNG_FLAG_NONBLOCK)) != 0) {
        return transport_error("cannot dial", rv);
    }
    if ((rv = nng_send(sock.get(), request.data(), request.size(), 0)) != 0) {
        return transport_error("send failed", rv);
    }
    void* reply = nullptr;
    std::size_t size = 0;
    if ((rv = nng_recv(sock.get(), &reply, &size, NNG_FLAG_ALLOC)) != 0) {
        return transport_error("no answer", rv);
    }
    const auto* bytes = static_cast<const std::uint8_t*>(reply);
    std::uint32_t buf_len = 0;
    if (size >= NORV_IPC_HEADER_SIZE) {
        std::memcpy(&buf_len, bytes + 4, sizeof(buf_len));
    }
    if (size < NORV_IPC_HEADER_SIZE ||
        static_cast<std::uint64_t>(size) != NORV_IPC_HEADER_SIZE + std::uint64_t{buf_len}) {
        std::fprintf(stderr, "norv-ipc: malformed answer of %zu bytes\n", size);
        nng_free(reply, size);
        return kExitTransport;
    }
    std::printf("command: %u\n", bytes[0]);
    std::printf("status: %u (%s)\n", bytes[1], status_name(bytes[1]));
    print_payload(bytes + NORV_IPC_HEADER_SIZE, buf_len);
    nng_free(reply, size);
    return kExitOk;
}

int run_listen(int argc, char** argv) {
    std::vector<std::string> positional;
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
    Socket sock;
    int rv = sock.open_sub();
    if (rv != 0) {
        return transport_error("cannot open a subscriber socket", rv);
    }
    nng_socket_set(sock.get(), NNG_OPT_SUB_SUBSCRIBE, "", 0);
    nng_socket_set_size(sock.get(), NNG_OPT_RECVMAXSZ, 0);  // events have no size limit
    if (timeout > 0) {
        nng_socket_set_ms(sock.get(), NNG_OPT_RECVTIMEO, static_cast<nng_duration>(timeout));
    }
    if ((rv = nng_dial(sock.get(), positional[0].c_str(), nullptr, NNG_FLAG_NONBLOCK)) != 0) {
        return transport_error("cannot dial", rv);
    }
    std::printf("listening on %s\n", positional[0].c_str());
    std::fflush(stdout);
    for (long seen = 0; count < 0 || seen < count; ++seen) {
        void* buf = nullptr;
        std::size_t size = 0;
        if ((rv = nng_recv(sock.get(), &buf, &size, NNG_FLAG_ALLOC)) != 0) {
            return transport_error("no event", rv);
        }
        const auto* bytes = static_cast<const std::uint8_t*>(buf);
        std::uint32_t buf_len = 0;
        if (size >= NORV_IPC_HEADER_SIZE) {
            std::memcpy(&buf_len, bytes + 4, sizeof(buf_len));
        }
        if (size < NORV_IPC_HEADER_SIZE ||
            static_cast<std::uint64_t>(size) != NORV_IPC_HEADER_SIZE + std::uint64_t{buf_len}) {
            std::printf("malformed event of %zu bytes\n", size);
        } else {
            std::printf("event: %u\n", bytes[0]);
            print_payload(bytes + NORV_IPC_HEADER_SIZE, buf_len);
        }
        std::fflush(stdout);
        nng_free(buf, size);
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::printf("%s\n%s\n%s", kUsage, kCallHelp, kListenHelp);
        return kExitOk;
    }
    if (command == "call") {
        return run_call(argc - 2, argv + 2);
    }
    if (command == "listen") {
        return run_listen(argc - 2, argv + 2);
    }
    std::fprintf(stderr, "norv-ipc: unknown command %s\n%s", command.c_str(), kUsage);
    return kExitUsage;
}
