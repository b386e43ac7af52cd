/* board-kit's POSIX adapter: see bk_posix.h. */
#if defined(__linux__)
#ifndef _GNU_SOURCE
#define _GNU_SOURCE /* recvmmsg */
#endif
#else
/* Strict C99 headers hide POSIX calls such as clock_gettime and sigaction-era socket declarations
   unless this is defined, and it takes effect only ahead of the first system include. */
#define _POSIX_C_SOURCE 200809L
#endif

#include "bk_posix.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

/* Linux gives a cut datagram's true length when asked; elsewhere the
   MSG_TRUNC bit of msg_flags says only that it was cut. */
#if defined(__linux__)
#define TRUE_LENGTH MSG_TRUNC
#else
#define TRUE_LENGTH 0
#endif

/* What a receive call returned for a datagram held in `cap` bytes: its true
   length, at least cap + 1 when it was cut. */
static long true_length(long got, int msg_flags, size_t cap) {
    /* With cap 1500 and a 1600-byte datagram, Linux reports got = 1600, which passes through
       unchanged; a system that reports 1500 plus the MSG_TRUNC bit yields 1501. Either way the
       result exceeds cap, which is how callers recognise a cut datagram. */
    if ((msg_flags & MSG_TRUNC) && (size_t)got <= cap) return (long)cap + 1;
    return got;
}

int bk_posix_open(bk_posix* s, const char* bind_address, const char* pc_address, uint16_t port) {
    struct sockaddr_in local;
    memset(s, 0, sizeof *s);
    memset(&local, 0, sizeof local);
    /* Set before the addresses are parsed, so bk_posix_close after a failed open does not close
       descriptor 0. */
    s->fd = -1;
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    s->pc.sin_family = AF_INET;
    s->pc.sin_port = htons(port);
    if (inet_pton(AF_INET, bind_address, &local.sin_addr) != 1 ||
        inet_pton(AF_INET, pc_address, &s->pc.sin_addr) != 1) {
        /* inet_pton returns 0 for malformed text without setting errno, so the reason is supplied
           here. */
        errno = EINVAL;
        return BK_POSIX_BAD_ADDRESS;
    }
    s->fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (s->fd < 0) return BK_POSIX_NO_SOCKET;
    /* O_NONBLOCK lets the receive loops end with BK_POSIX_NONE once the queue is empty, instead of
       sleeping in recvmsg. */
    if (fcntl(s->fd, F_SETFL, fcntl(s->fd, F_GETFL) | O_NONBLOCK) != 0 || fcntl(s->fd, F_SETFD, FD_CLOEXEC) != 0 ||
        bind(s->fd, (const struct sockaddr*)&local, sizeof local) != 0) {
        /* close may overwrite errno, so the reason for the failure is kept across it. */
        const int why = errno;
        close(s->fd);
        s->fd = -1;
        errno = why;
        return BK_POSIX_NO_BIND;
    }
    return 0;
}

void bk_posix_close(bk_posix* s) {
    if (s->fd >= 0) close(s->fd);
    s->fd = -1;
}

long bk_posix_receive(bk_posix* s, uint8_t* buf, size_t cap) {
    for (;;) {
        /* The address and header are set up anew on each pass, because recvmsg writes to
           msg_namelen and msg_flags. */
        struct sockaddr_in from;
        struct iovec part;
        struct msghdr msg;
        ssize_t n;
        memset(&msg, 0, sizeof msg);
        part.iov_base = buf;
        part.iov_len = cap;
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &part;
        msg.msg_iovlen = 1;
        n = recvmsg(s->fd, &msg, TRUE_LENGTH);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? BK_POSIX_NONE : BK_POSIX_ERROR;
        }
        /* The PC's own rule, mirrored: only the configured peer counts. */
        if (from.sin_addr.s_addr != s->pc.sin_addr.s_addr) {
            /* The datagram has already left the socket's queue, so the caller can simply receive
               again. The source port is not compared. */
            s->stranger = from.sin_addr;
            return BK_POSIX_STRANGER;
        }
        return true_length((long)n, msg.msg_flags, cap);
    }
}

long bk_posix_receive_batch(bk_posix* s, uint8_t* bufs, size_t slot, size_t count, long* lengths) {
#if defined(__linux__)
    enum { kMaxBatch = 64 };
    struct mmsghdr msgs[kMaxBatch];
    struct iovec iov[kMaxBatch];
    struct sockaddr_in from[kMaxBatch];
    size_t i;
    int n;
    /* The arrays live on the stack, so one call takes at most 64 datagrams; a caller asking for
       200 gets up to 64 and calls again for the rest. */
    if (count > kMaxBatch) count = kMaxBatch;
    memset(msgs, 0, sizeof msgs[0] * count);
    for (i = 0; i < count; ++i) {
        iov[i].iov_base = bufs + i * slot;
        iov[i].iov_len = slot;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    do n = recvmmsg(s->fd, msgs, (unsigned)count, MSG_DONTWAIT | TRUE_LENGTH, NULL);
    while (n < 0 && errno == EINTR);
    /* An empty queue gives 0 here, not BK_POSIX_NONE as in bk_posix_receive. */
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : BK_POSIX_ERROR;
    for (i = 0; i < (size_t)n; ++i) {
        /* The PC's own rule, mirrored: only the configured peer counts. */
        if (from[i].sin_addr.s_addr != s->pc.sin_addr.s_addr) {
            s->stranger = from[i].sin_addr;
            lengths[i] = BK_POSIX_STRANGER;
        } else {
            lengths[i] = true_length((long)msgs[i].msg_len, msgs[i].msg_hdr.msg_flags, slot);
        }
    }
    return n;
#else
    size_t i;
    for (i = 0; i < count; ++i) {
        const long n = bk_posix_receive(s, bufs + i * slot, slot);
        if (n == BK_POSIX_NONE) break;
        /* Datagrams already taken are reported before the error, since returning the error would
           lose them. A stranger's datagram still fills its slot, with BK_POSIX_STRANGER as its
           length. */
        if (n == BK_POSIX_ERROR) return i > 0 ? (long)i : BK_POSIX_ERROR;
        lengths[i] = n;
    }
    return (long)i;
#endif
}

int bk_posix_send(bk_posix* s, const uint8_t* head, size_t head_len, const uint8_t* body, size_t body_len) {
    struct iovec parts[2];
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    /* iov_base is not const, but sendmsg just reads through it. A head_len of 0, as in plain mode,
       adds no bytes. */
    parts[0].iov_base = (void*)head;
    parts[0].iov_len = head_len;
    parts[1].iov_base = (void*)body;
    parts[1].iov_len = body_len;
    msg.msg_name = &s->pc;
    msg.msg_namelen = sizeof s->pc;
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    for (;;) {
        if (sendmsg(s->fd, &msg, 0) >= 0) return 0;
        if (errno != EINTR) return errno;
    }
}

void bk_posix_output(void* sock, const uint8_t* head, size_t head_len, const uint8_t* body, size_t body_len) {
    bk_posix* s = (bk_posix*)sock;
    int tries;
    /* Ten tries with a poll of up to 10 ms after each full-buffer failure bound the wait at about
       100 ms, during which the link's caller is blocked. */
    for (tries = 0; tries < 10; ++tries) {
        struct pollfd room;
        const int err = bk_posix_send(s, head, head_len, body, body_len);
        if (err == 0) return;
        /* Waiting for room cannot cure other errors, so they end the loop at once and count as one
           failed datagram. */
        if (err != EAGAIN && err != EWOULDBLOCK && err != ENOBUFS) break;
        room.fd = s->fd;
        room.events = POLLOUT;
        room.revents = 0;
        poll(&room, 1, 10);
    }
    ++s->send_errors;
}

uint32_t bk_posix_now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    /* The sum is made in 64 bits and then cut, so the count wraps at exactly 2^32 ms, about 49.7
       days: 5,000,000 s gives 5,000,000,000 ms, returned as 705,032,704. */
    return (uint32_t)((uint64_t)t.tv_sec * 1000u + (uint64_t)t.tv_nsec / 1000000u);
}

int bk_posix_run_once(bk_posix* s, bk_link* link, uint8_t* buf, size_t cap, int max_wait_ms) {
    struct pollfd readable;
    uint32_t wait = bk_next_due(link, bk_posix_now_ms());
    long n;
    int taken = 0;
    /* A datagram the link would read must fit in `buf`: a longer one is
       handed on by its true length, which the link drops unread. */
    if (cap < link->receive_limit) {
        errno = EINVAL;
        return -1;
    }
    /* BK_NO_TIMER is the largest uint32_t, so an idle link waits max_wait_ms; a timer due in 40 ms
       with a maximum of 100 waits 40. */
    if (wait > (uint32_t)max_wait_ms) wait = (uint32_t)max_wait_ms;
    readable.fd = s->fd;
    readable.events = POLLIN;
    readable.revents = 0;
    /* A signal or a timeout falls through: the receive loop then finds whatever is waiting, and a
       due timer still gets its tick. */
    if (poll(&readable, 1, (int)wait) < 0 && errno != EINTR) return -1;
    /* A bounded batch, so a PC that never pauses cannot starve the timers. */
    while (taken++ < 256 && (n = bk_posix_receive(s, buf, cap)) != BK_POSIX_NONE && n != BK_POSIX_ERROR)
        if (n >= 0) bk_input(link, bk_posix_now_ms(), buf, (size_t)n);
    /* The due time is asked for again because the datagrams just handed in may have moved the
       link's timers. */
    if (bk_next_due(link, bk_posix_now_ms()) == 0) bk_tick(link, bk_posix_now_ms());
    return 0;
}
