/*
 * A minimal host: configures in-process URLs, registers a feature whose start hook registers an
 * echo command, starts the service, calls the command as a client would, and stops.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "velm_ipc_client.h"
#include "velm_ipc_svc.h"

static norv_statusCode_t echo(NorvIpc_Command cmd, uint32_t in_len, const uint8_t* in,
                              uint32_t* ret_len, uint8_t** ret_buf) {
    (void)cmd;
    /* An empty request leaves ret_len and ret_buf as the caller set them. Otherwise the answer is
       a new heap block that this handler does not free, since it must outlive the return. */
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

/* The start hook acquires nothing that needs releasing here. */
static void stop_feature(void) {}

int main(void) {
    /* Static because NorvIpcSvc_ConfigUrls keeps the pointer; it also starts zero-filled, so
       unused URL slots are empty strings. */
    static NorvIpcSvc_Urls urls;
    strcpy(urls.NORV_IPC_SVC_SYNC_URL, "inproc://consumer-sync");
    strcpy(urls.NORV_IPC_SVC_ASYNC_URL, "inproc://consumer-async");
    strcpy(urls.NORV_IPC_SVC_PUB_URL[0], "inproc://consumer-pub");
    strcpy(urls.NORV_IPC_SVC_INPROC_PUB_URL, "inproc://consumer-bus");
    /* Comes before the start so that the service finds its URLs; the count 1 matches the single
       publish URL filled in above. */
    NorvIpcSvc_ConfigUrls(&urls, 1);
    if (NorvIpcSvc_RegisterFeature(start_feature, stop_feature) != NORV_STATUS_OK ||
        NorvIpcSvc_Start(false, 2) != NORV_STATUS_OK) {
        fprintf(stderr, "consumer: start failed\n");
        return 1;
    }

    int result = 1;
    NorvIpcClient* client = NULL;
    static const uint8_t payload[3] = {'a', 'b', 'c'};
    /* Starts as a value other than NORV_STATUS_OK, so an unwritten status cannot pass for success. */
    uint8_t status = 0xFF;
    uint8_t* answer = NULL;
    uint32_t answer_len = 0;
    if (NorvIpcClient_Open(urls.NORV_IPC_SVC_ASYNC_URL, &client) == NORV_STATUS_OK) {
        NorvIpcClient_SetTimeout(client, 10000);
        /* Two results are checked: the return value tells whether the call itself worked, status
           what the service answered. */
        if (NorvIpcClient_Call(client, NORV_IPC_SVC_TEST_CMD, payload, sizeof(payload), &status,
                               &answer, &answer_len) == NORV_STATUS_OK &&
            status == NORV_STATUS_OK && answer_len == sizeof(payload) &&
            memcmp(answer, payload, sizeof(payload)) == 0) {
            result = 0;
        }
        /* Runs after a failed call too, which is why answer starts as NULL. */
        NorvIpcClient_FreeAnswer(answer);
        NorvIpcClient_Close(client);
    }
    NorvIpcSvc_Stop();
    printf("consumer: %s\n", result == 0 ? "echo answered" : "no answer");
    return result;
}
