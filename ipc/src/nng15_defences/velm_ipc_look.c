/*
 * velm_ipc_look.c - socket table dumps over NETLINK_SOCK_DIAG and own-descriptor lookup (see
 * nng15_defences/velm_ipc_look.h). No state: each call opens and closes what it uses.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/velm_ipc_nng15_defences.h"
#include "nng15_defences/velm_ipc_look.h"

/* TCP's states between a FIN sent or received and the descriptor's close (FIN_WAIT1, FIN_WAIT2,
 * CLOSE_WAIT, LAST_ACK, CLOSING): a connection shut down by either side that a descriptor may
 * still hold. A tcp connection leaves ESTABLISHED as soon as either side shuts it down, while NNG
 * may still be working on it; once the descriptor is closed, what the kernel keeps has no inode. */
#define LOOK_TCP_CLOSING ((1u << 4) | (1u << 5) | (1u << 8) | (1u << 9) | (1u << 11))
/* A bit mask with one bit per state number: listening (10) gives 0x400, established (1) gives 0x2
   and the closing states 0xB30, so a dump asks for 0xF32. Sockets in other states, such as a
   connect still waiting for its answer, are never reported to a visit. */
#define LOOK_STATES \
    ((1u << NORV_IPC_SOCK_LISTEN) | (1u << NORV_IPC_SOCK_ESTABLISHED) | LOOK_TCP_CLOSING)

/* Turns one dump message into a NorvIpc_SockInfo. The fixed part gives state and inode; the rest
   comes from the attributes behind it, and one the kernel leaves out keeps the zero set by memset. */
static void VisitUnix(const struct nlmsghdr* h, NorvIpc_SockVisit visit, void* ctx) {
    const struct unix_diag_msg* m = (const void*)((const char*)h + NLMSG_HDRLEN);
    /* The length test comes first, so the type is read only from a message long enough to hold it. */
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(*m)) || m->udiag_type != SOCK_STREAM) {
        return;
    }
    NorvIpc_SockInfo info;
    memset(&info, 0, sizeof(info));
    info.family = AF_UNIX;
    info.state = m->udiag_state;
    info.ino = m->udiag_ino;
    /* Signed on purpose: the last attribute's padding may take more than is left, which makes this
       negative and ends the loop; an unsigned count would wrap and read on. */
    int left = (int)(h->nlmsg_len - NLMSG_LENGTH(sizeof(*m)));
    for (const struct nlattr* a = (const struct nlattr*)(m + 1);
         left >= (int)sizeof(*a) && a->nla_len >= sizeof(*a) && a->nla_len <= left;
         left -= NLA_ALIGN(a->nla_len),
                              a = (const struct nlattr*)((const char*)a + NLA_ALIGN(a->nla_len))) {
        const void* data = (const char*)a + NLA_HDRLEN;
        const size_t len = a->nla_len - NLA_HDRLEN;
        if ((a->nla_type & NLA_TYPE_MASK) == UNIX_DIAG_VFS && len >= sizeof(struct unix_diag_vfs)) {
            info.vfs_ino = ((const struct unix_diag_vfs*)data)->udiag_vfs_ino;
        } else if ((a->nla_type & NLA_TYPE_MASK) == UNIX_DIAG_RQLEN &&
                   len >= sizeof(struct unix_diag_rqlen)) {
            info.rqueue = ((const struct unix_diag_rqlen*)data)->udiag_rqueue;
            info.wqueue = ((const struct unix_diag_rqlen*)data)->udiag_wqueue;
        } else if ((a->nla_type & NLA_TYPE_MASK) == UNIX_DIAG_SHUTDOWN && len >= 1) {
            info.shut_down = *(const uint8_t*)data != 0;
        } else if ((a->nla_type & NLA_TYPE_MASK) == UNIX_DIAG_ICONS) {
            /* One inode per waiting connection: 48 bytes name 12, of which the first 8 are kept,
               so the copy cannot overrun pending. */
            const size_t n = len / sizeof(uint32_t);
            info.pending_n = (unsigned)(n < NORV_IPC_LOOK_PENDING ? n : NORV_IPC_LOOK_PENDING);
            memcpy(info.pending, data, info.pending_n * sizeof(uint32_t));
        }
    }
    visit(&info, ctx);
}

static void VisitInet(const struct nlmsghdr* h, NorvIpc_SockVisit visit, void* ctx) {
    const struct inet_diag_msg* m = (const void*)((const char*)h + NLMSG_HDRLEN);
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(*m))) {
        return;
    }
    NorvIpc_SockInfo info;
    memset(&info, 0, sizeof(info));
    info.family = m->idiag_family;
    info.state = m->idiag_state;
    info.ino = m->idiag_inode;
    info.rqueue = m->idiag_rqueue;
    info.wqueue = m->idiag_wqueue;
    /* The range test keeps the shift defined. State 8 hits its bit in the mask and counts as shut
       down; state 1 does not. */
    info.shut_down = m->idiag_state < 32 && ((1u << m->idiag_state) & LOOK_TCP_CLOSING) != 0;
    /* An AF_INET address fills 4 bytes and the other 12 stay zero. */
    memcpy(info.local, m->id.idiag_src, m->idiag_family == AF_INET ? 4 : 16);
    info.port = ntohs(m->id.idiag_sport);
    visit(&info, ctx);
}

#ifdef NORV_IPC_TEST_HOOKS
int (*NorvIpc_LookFault)(void) = NULL;
#endif

/* Sends one dump request and hands each reply to visit as it is read. An error can therefore come
   after some visits were made, and a caller must not take those for the whole table. *nl stays
   open only on success. */
int NorvIpc_LookSockets(int* nl, int family, NorvIpc_SockVisit visit, void* ctx) {
    const int injected = NORV_IPC_TEST_FAULT(NorvIpc_LookFault);
    if (injected != 0) {
        return injected;
    }
    if (*nl < 0 && (*nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) < 0) {
        return errno;
    }
    const int fd = *nl;
    struct {
        struct nlmsghdr h;
        union {
            struct unix_diag_req un;
            struct inet_diag_req_v2 in;
        } r;
    } req;
    memset(&req, 0, sizeof(req));
    req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    if (family == AF_UNIX) {
        /* The length covers the header and the union member in use, and send goes by it, so the
           larger member's spare bytes are not sent. */
        req.h.nlmsg_len = NLMSG_LENGTH(sizeof(req.r.un));
        req.r.un.sdiag_family = AF_UNIX;
        req.r.un.udiag_states = LOOK_STATES;
        req.r.un.udiag_show = UDIAG_SHOW_VFS | UDIAG_SHOW_RQLEN | UDIAG_SHOW_ICONS;
    } else {
        req.h.nlmsg_len = NLMSG_LENGTH(sizeof(req.r.in));
        req.r.in.sdiag_family = (uint8_t)family;
        req.r.in.sdiag_protocol = IPPROTO_TCP;
        req.r.in.idiag_states = LOOK_STATES;
    }
    int err = 0;
    if (send(fd, &req, req.h.nlmsg_len, 0) < 0) {
        err = errno;
        NorvIpc_LookClose(nl);
        return err;
    }
    /* Declared as long so that message headers are aligned. There is one buffer per thread and
       visit runs while it is being walked, so visit must not start another dump on the same
       thread. */
    static __thread long buf[8192 / sizeof(long)];
    for (bool done = false; !done && err == 0;) {
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n < 0) {
            /* An interrupted read leaves err at 0, so the loop condition holds and recv is tried
               again. */
            err = errno == EINTR ? 0 : errno;
            continue;
        }
        if (n == 0) {
            err = EPROTO;
            break;
        }
        /* Walked by hand: the NLMSG_ macros cast const away and mix signed and unsigned. */
        const char* p = (const char*)buf;
        size_t left = (size_t)n;
        while (left >= sizeof(struct nlmsghdr)) {
            const struct nlmsghdr* h = (const void*)p;
            if (h->nlmsg_len < sizeof(struct nlmsghdr) || h->nlmsg_len > left) {
                break;
            }
            if (h->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                const struct nlmsgerr* e = (const void*)(p + NLMSG_HDRLEN);
                /* The kernel reports errors as negative errno values, so -EPERM comes back as
                   EPERM. A cut-off message or one with code 0 becomes EPROTO, because err left at
                   0 would keep the loop waiting. */
                err = h->nlmsg_len >= NLMSG_LENGTH(sizeof(*e)) && e->error < 0 ? -e->error : EPROTO;
                break;
            }
            if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
                if (family == AF_UNIX) {
                    VisitUnix(h, visit, ctx);
                } else {
                    VisitInet(h, visit, ctx);
                }
            }
            const size_t step = NLMSG_ALIGN(h->nlmsg_len);
            /* The last message may lack its padding: with 50 bytes left and a length of 50, the
               step is 52, and subtracting it would wrap left. */
            if (step >= left) {
                break;
            }
            p += step;
            left -= step;
        }
    }
    if (err != 0) {
        NorvIpc_LookClose(nl); /* a dump left half read: start afresh next time */
    }
    return err;
}

void NorvIpc_LookClose(int* nl) {
    if (*nl >= 0) {
        close(*nl);
        *nl = -1;
    }
}

bool NorvIpc_AcceptedBy(const NorvIpc_ListenerId* id, const NorvIpc_SockInfo* info,
                        bool shut_down_too) {
    /* A tcp connection that was shut down is no longer in the established state, so it is let in
       by its flag here and then refused below unless shut_down_too is set. */
    const bool connected =
        info->state == NORV_IPC_SOCK_ESTABLISHED || (!id->is_unix && info->shut_down);
    if (!connected || (info->shut_down && !shut_down_too)) {
        return false;
    }
    if (id->is_unix) {
        /* Inode 0 means no file is known; without that test, every unbound unix socket would match
           such a listener. */
        return info->family == AF_UNIX && id->vfs_ino != 0 && info->vfs_ino == id->vfs_ino;
    }
    return info->family == id->family && info->port == id->port &&
           (id->wildcard || memcmp(info->local, id->local, id->family == AF_INET ? 4 : 16) == 0);
}

int NorvIpc_ForOwnSockets(const uint32_t* inos, unsigned count, NorvIpc_OwnSocketAct act,
                          void* ctx) {
    if (count == 0) {
        return 0;
    }
    DIR* dir = opendir("/proc/self/fd");
    if (dir == NULL) {
        return errno;
    }
    struct dirent* entry;
    while ((entry = readdir(dir)) != NULL) {
        char link[32];
        /* readlinkat writes no terminator, so one byte is kept back for it. The longest 32-bit
           name, "socket:[4294967295]", has 19 characters and fits; entries that are not links fail
           and are skipped. */
        const ssize_t len = readlinkat(dirfd(dir), entry->d_name, link, sizeof(link) - 1);
        if (len <= 0) {
            continue;
        }
        link[len] = '\0';
        unsigned long ino = 0;
        if (sscanf(link, "socket:[%lu]", &ino) != 1) {
            continue;
        }
        unsigned i = 0;
        while (i < count && inos[i] != (uint32_t)ino) {
            ++i;
        }
        if (i == count) {
            continue;
        }
        /* The descriptor may have been closed and its number reused since its name was read:
         * the duplicate is checked, never the number. */
        const int fd = fcntl(atoi(entry->d_name), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            continue;
        }
        struct stat st;
        /* Inode numbers are unique only within one filesystem, hence the socket test beside the
           number. */
        if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == (ino_t)ino) {
            act(fd, (uint32_t)ino, ctx);
        }
        /* Only the duplicate is closed, so act must not close it itself. It shares the open socket
           with the original, so a shutdown made through it takes effect on both. */
        close(fd);
    }
    closedir(dir);
    return 0;
}
