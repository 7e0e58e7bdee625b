/*
 * A minimal host: configures in-process URLs, registers a feature whose start hook registers an
 * echo command, starts the service, calls the command as a client would, and stops.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <nng/nng.h>
#include <nng/protocol/reqrep0/req.h>

#include "velm_ipc_svc.h"

static norv_statusCode_t echo(NorvIpc_Command cmd, uint32_t in_len, const uint8_t* in,
                              uint32_t* ret_len, uint8_t** ret_buf) {
    (void)cmd;
    if (in_len != 0) {
        *ret_buf = malloc(in_len);
        memcpy(*ret_buf, in, in_len);
        *ret_len = in_len;
    }
    return NORV_STATUS_OK;
}

static norv_statusCode_t start_feature(void) {
    return NorvIpcSvc_RegisterCommandHandler(NORV_IPC_SVC_TEST_CMD, echo);
}

static void stop_feature(void) {}

int main(void) {
    static NorvIpcSvc_Urls urls;
    strcpy(urls.NORV_IPC_SVC_SYNC_URL, "inproc://consumer-sync");
    strcpy(urls.NORV_IPC_SVC_ASYNC_URL, "inproc://consumer-async");
    strcpy(urls.NORV_IPC_SVC_PUB_URL[0], "inproc://consumer-pub");
    strcpy(urls.NORV_IPC_SVC_INPROC_PUB_URL, "inproc://consumer-bus");
    NorvIpcSvc_ConfigUrls(&urls, 1);
    if (NorvIpcSvc_RegisterFeature(start_feature, stop_feature) != NORV_STATUS_OK ||
        NorvIpcSvc_Start(false, 2) != NORV_STATUS_OK) {
        fprintf(stderr, "consumer: start failed\n");
        return 1;
    }

    int result = 1;
    nng_socket req;
    static const uint8_t request[11] = {NORV_IPC_SVC_TEST_CMD, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'};
    void* reply = NULL;
    size_t size = 0;
    if (nng_req0_open(&req) == 0) {
        nng_socket_set_ms(req, NNG_OPT_RECVTIMEO, 10000);
        if (nng_dial(req, urls.NORV_IPC_SVC_ASYNC_URL, NULL, 0) == 0 &&
            nng_send(req, (void*)request, sizeof(request), 0) == 0 &&
            nng_recv(req, &reply, &size, NNG_FLAG_ALLOC) == 0) {
            result =
                (size == sizeof(request) && memcmp(reply, request, sizeof(request)) == 0) ? 0 : 1;
            nng_free(reply, size);
        }
        nng_close(req);
    }
    NorvIpcSvc_Stop();
    printf("consumer: %s\n", result == 0 ? "echo answered" : "no answer");
    return result;
}
