/*
 * norv-ipc-example-service - a small host service on libnorv_ipc_svc_shared.
 *
 * Takes its URLs from the command line, registers a feature whose start hook registers three
 * commands, publishes a counter event every second and stops cleanly on SIGINT or SIGTERM. The
 * signals are blocked in every thread and taken with sigtimedwait in the main loop, so no work at
 * all happens in a signal handler.
 *
 * Commands (see --help): 56 echoes its payload; 57 fails with the status given as decimal text in
 * its payload; 58 waits the milliseconds given as decimal text (500 by default), then echoes.
 * --allow CMD:UID[,UID...] restricts a command to the given users (the library's access rules).
 *
 * Clients call it through velm_ipc_client.h (NorvIpcClient_Open on the sync or async URL, then
 * NorvIpcClient_Call; NorvIpcClient_Subscribe on a pub URL for the counter), or from a shell:
 *   norv-ipc call <sync URL> 56 --text hello
 *   norv-ipc listen <pub URL> --count 3
 */
#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "velm_ipc_svc.h"

#define EXAMPLE_CMD_ECHO NORV_IPC_SVC_TEST_CMD
#define EXAMPLE_CMD_FAIL NORV_IPC_SVC_TEST_CMD_1
#define EXAMPLE_CMD_SLOW NORV_IPC_SVC_TEST_CMD_2
#define EXAMPLE_EVENT_COUNTER NORV_IPC_EVENT_GENERATOR_TEST
#define EXAMPLE_SLOW_MAX_MS 10000L
#define EXAMPLE_MAX_ALLOWED_UIDS 32

static const char* const kUsage =
    "usage: norv-ipc-example-service --sync URL --async URL --pub URL [--pub URL]...\n"
    "                                [--bus URL] [--workers N] [--allow CMD:UID[,UID...]]...\n"
    "       norv-ipc-example-service --version\n"
    "\n"
    "Serves three commands on the synchronous and asynchronous request/reply URLs and publishes\n"
    "event 28 (a 4-byte little-endian counter) every second on each publish URL (up to 7).\n"
    "  56  echo: answers its payload\n"
    "  57  fail: answers with the status given as decimal text in the payload\n"
    "  58  slow: waits the milliseconds given as decimal text (default 500), then echoes\n"
    "  --allow CMD:UID[,UID...]  serve command CMD (0..63) only to these user ids; others are\n"
    "                            answered status 16 (NORV_STATUS_PERMISSION_DENIED). Repeat it\n"
    "                            for more commands; the lists of one command add up.\n"
    "Stops on SIGINT or SIGTERM.\n";

/* The --allow rules, put in force before the service starts. */
static struct {
    bool set;
    size_t n_uids;
    uint32_t uids[EXAMPLE_MAX_ALLOWED_UIDS];
} s_allow[NORV_IPC_SVC_MAX_CMD + 1];

/* Parses a decimal number in [0, max] at text; returns where it ends, NULL when there is none. */
static const char* parse_id(const char* text, unsigned long max, unsigned long* value) {
    if (*text < '0' || *text > '9') {
        return NULL;
    }
    char* end = NULL;
    errno = 0;
    *value = strtoul(text, &end, 10);
    return errno != 0 || *value > max ? NULL : end;
}

/* CMD:UID[,UID...] into s_allow; 0, or -1 after a message. */
static int add_allow(const char* arg) {
    unsigned long cmd = 0;
    const char* at = parse_id(arg, NORV_IPC_SVC_MAX_CMD, &cmd);
    if (at == NULL || *at != ':') {
        fprintf(stderr, "--allow: expected CMD:UID[,UID...] with CMD 0..%d: %s\n",
                NORV_IPC_SVC_MAX_CMD, arg);
        return -1;
    }
    do {
        unsigned long uid = 0;
        at = parse_id(at + 1, 0xFFFFFFFFul, &uid);
        if (at == NULL || (*at != ',' && *at != '\0')) {
            fprintf(stderr, "--allow: bad user id list: %s\n", arg);
            return -1;
        }
        if (s_allow[cmd].n_uids == EXAMPLE_MAX_ALLOWED_UIDS) {
            fprintf(stderr, "--allow: at most %d user ids per command\n", EXAMPLE_MAX_ALLOWED_UIDS);
            return -1;
        }
        s_allow[cmd].uids[s_allow[cmd].n_uids++] = (uint32_t)uid;
        s_allow[cmd].set = true;
    } while (*at == ',');
    return 0;
}

static int apply_allow(void) {
    for (int cmd = 0; cmd <= NORV_IPC_SVC_MAX_CMD; ++cmd) {
        if (s_allow[cmd].set &&
            NorvIpcSvc_RestrictCommand((NorvIpc_Command)cmd, s_allow[cmd].uids, s_allow[cmd].n_uids,
                                       NULL, 0) != NORV_STATUS_OK) {
            fprintf(stderr, "norv-ipc-example-service: cannot restrict command %d\n", cmd);
            return -1;
        }
    }
    return 0;
}

/* Parses a decimal payload; `fallback` when it is empty or not a number in [0, max]. */
static long payload_number(const uint8_t* in, uint32_t len, long fallback, long max) {
    char text[16];
    if (len == 0 || len >= sizeof(text)) {
        return fallback;
    }
    memcpy(text, in, len);
    text[len] = '\0';
    char* end = NULL;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > max) {
        return fallback;
    }
    return value;
}

static norv_statusCode_t answer_copy(const uint8_t* in, uint32_t len, uint32_t* ret_len,
                                     uint8_t** ret_buf) {
    if (len == 0) {
        return NORV_STATUS_OK;
    }
    *ret_buf = malloc(len);
    if (*ret_buf == NULL) {
        return NORV_STATUS_NO_MEMORY;
    }
    memcpy(*ret_buf, in, len);
    *ret_len = len;
    return NORV_STATUS_OK;
}

static norv_statusCode_t echo_command(NorvIpc_Command cmd, uint32_t len, const uint8_t* in,
                                      uint32_t* ret_len, uint8_t** ret_buf) {
    (void)cmd;
    return answer_copy(in, len, ret_len, ret_buf);
}

static norv_statusCode_t fail_command(NorvIpc_Command cmd, uint32_t len, const uint8_t* in,
                                      uint32_t* ret_len, uint8_t** ret_buf) {
    (void)cmd;
    static const uint8_t reason[] = "failed on request";
    (void)answer_copy(reason, sizeof(reason) - 1, ret_len, ret_buf);
    return (norv_statusCode_t)payload_number(in, len, NORV_STATUS_ERROR, 0x7FFFFFFF);
}

static norv_statusCode_t slow_command(NorvIpc_Command cmd, uint32_t len, const uint8_t* in,
                                      uint32_t* ret_len, uint8_t** ret_buf) {
    (void)cmd;
    const long ms = payload_number(in, len, 500, EXAMPLE_SLOW_MAX_MS);
    struct timespec delay = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
    return answer_copy(in, len, ret_len, ret_buf);
}

static norv_statusCode_t start_feature(void) {
    norv_statusCode_t status = NorvIpcSvc_RegisterCommandHandler(EXAMPLE_CMD_ECHO, echo_command);
    if (status == NORV_STATUS_OK) {
        status = NorvIpcSvc_RegisterCommandHandler(EXAMPLE_CMD_FAIL, fail_command);
    }
    if (status == NORV_STATUS_OK) {
        status = NorvIpcSvc_RegisterCommandHandler(EXAMPLE_CMD_SLOW, slow_command);
    }
    return status;
}

static void stop_feature(void) {}

/* The library's own check: a URL it would refuse at start is a bad command line here. */
static int copy_url(char* field, const char* url) {
    const char* problem = NorvIpc_UrlProblem(url);
    if (problem != NULL) {
        fprintf(stderr, "norv-ipc-example-service: URL \"%s\" %s\n", url, problem);
        return -1;
    }
    strcpy(field, url);
    return 0;
}

int main(int argc, char** argv) {
    /* The library logs to standard output; whoever reads it through a pipe sees each line as it
     * is written. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    static NorvIpcSvc_Urls urls; /* must outlive the service */
    int pubs = 0;
    long workers = 2;
    strcpy(urls.NORV_IPC_SVC_INPROC_PUB_URL, "inproc://norv-ipc-example-bus");

    static const struct option options[] = {
        {"sync", required_argument, NULL, 's'},
        {"async", required_argument, NULL, 'a'},
        {"pub", required_argument, NULL, 'p'},
        {"bus", required_argument, NULL, 'b'},
        {"workers", required_argument, NULL, 'w'},
        {"allow", required_argument, NULL, 'l'},
        {"help", no_argument, NULL, 'h'},
        {"version", no_argument, NULL, 'v'},
        {NULL, 0, NULL, 0},
    };
    int opt;
    while ((opt = getopt_long(argc, argv, "h", options, NULL)) != -1) {
        int bad = 0;
        switch (opt) {
            case 's':
                bad = copy_url(urls.NORV_IPC_SVC_SYNC_URL, optarg);
                break;
            case 'a':
                bad = copy_url(urls.NORV_IPC_SVC_ASYNC_URL, optarg);
                break;
            case 'p':
                if (pubs == NORV_IPC_SVC_MAX_PUB_URLS) {
                    fprintf(stderr, "at most %d publish URLs\n", NORV_IPC_SVC_MAX_PUB_URLS);
                    return 1;
                }
                bad = copy_url(urls.NORV_IPC_SVC_PUB_URL[pubs++], optarg);
                break;
            case 'b':
                bad = copy_url(urls.NORV_IPC_SVC_INPROC_PUB_URL, optarg);
                break;
            case 'w':
                workers = strtol(optarg, NULL, 10);
                bad = workers < 1 || workers > 255;
                if (bad) {
                    fprintf(stderr, "--workers takes 1 to 255\n");
                }
                break;
            case 'l':
                bad = add_allow(optarg);
                break;
            case 'h':
                fputs(kUsage, stdout);
                return 0;
            case 'v':
                printf("norv-ipc-example-service %s\n", VELM_VERSION);
                return 0;
            default:
                bad = 1;
                break;
        }
        if (bad) {
            fputs(kUsage, stderr);
            return 1;
        }
    }
    if (optind != argc || urls.NORV_IPC_SVC_SYNC_URL[0] == '\0' ||
        urls.NORV_IPC_SVC_ASYNC_URL[0] == '\0' || pubs == 0) {
        fputs(kUsage, stderr);
        return 1;
    }

    /* Blocked before the library starts any thread, so every thread inherits the mask and only
     * the sigtimedwait below ever takes these signals. */
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, NULL);

    if (apply_allow() != 0) {
        return 1;
    }
    NorvIpcSvc_ConfigUrls(&urls, (uint8_t)pubs);
    NorvIpcSvc_RegisterFeature(start_feature, stop_feature);
    norv_statusCode_t status = NorvIpcSvc_Start(false, (uint8_t)workers);
    if (status != NORV_STATUS_OK) {
        fprintf(stderr, "norv-ipc-example-service: start failed with status %d\n", (int)status);
        NorvIpcSvc_Stop();
        return 2;
    }
    printf("norv-ipc-example-service: serving sync %s async %s\n", urls.NORV_IPC_SVC_SYNC_URL,
           urls.NORV_IPC_SVC_ASYNC_URL);
    fflush(stdout);

    uint32_t counter = 0;
    const struct timespec tick = {1, 0};
    int sig;
    while ((sig = sigtimedwait(&stop_signals, NULL, &tick)) < 0) {
        if (errno != EAGAIN) {
            continue; /* EINTR: some other signal; go on waiting */
        }
        ++counter;
        const uint8_t payload[4] = {(uint8_t)counter, (uint8_t)(counter >> 8),
                                    (uint8_t)(counter >> 16), (uint8_t)(counter >> 24)};
        for (int i = 0; i < pubs; ++i) {
            NorvIpcSvc_PublishEvent(EXAMPLE_EVENT_COUNTER, payload, sizeof(payload), (uint8_t)i);
        }
    }

    printf("norv-ipc-example-service: signal %d, stopping\n", sig);
    status = NorvIpcSvc_Stop();
    printf("norv-ipc-example-service: stopped\n");
    fflush(stdout);
    return status == NORV_STATUS_OK ? 0 : 3;
}
