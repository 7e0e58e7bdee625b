/*
 * velm_ipc_export.h - export and linkage markers of libnorv_ipc_svc_shared.
 *
 * The library is built with hidden visibility; only what carries NORV_IPC_API is exported, with
 * C linkage so C and C++ hosts see the same plain names.
 */
#ifndef VELM_IPC_EXPORT_H
#define VELM_IPC_EXPORT_H

#if defined(__GNUC__)
#define NORV_IPC_API __attribute__((visibility("default")))
#else
#define NORV_IPC_API
#endif

#ifdef __cplusplus
#define NORV_IPC_BEGIN_DECLS extern "C" {
#define NORV_IPC_END_DECLS }
#define NORV_IPC_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define NORV_IPC_BEGIN_DECLS
#define NORV_IPC_END_DECLS
#define NORV_IPC_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#endif /* VELM_IPC_EXPORT_H */
