/*
 * board-kit's adapter for boards that run Linux (or any POSIX system): one
 * UDP socket bound to the port, sending to and taking datagrams from the PC's
 * address only, and a millisecond clock.
 *
 *   bk_posix sock;
 *   uint8_t datagram[BK_MAX_PC_DATAGRAM];
 *   bk_posix_open(&sock, "0.0.0.0", "192.168.10.1", 32222);
 *   config.output = bk_posix_output; config.output_context = &sock;
 *   config.receive_bytes = sizeof datagram;
 *   if (bk_init(&link, &config) != BK_INIT_OK) ...
 *   for (;;) bk_posix_run_once(&sock, &link, datagram, sizeof datagram, 100);
 */
#ifndef BK_POSIX_H
#define BK_POSIX_H

#include <netinet/in.h>

#include "board_kit.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct bk_posix {
    int fd;
    struct sockaddr_in pc;
    struct in_addr stranger; /* the source of the latest datagram refused as not the PC's */
    uint32_t send_errors;    /* datagrams bk_posix_output could not send */
} bk_posix;

/* bk_posix_open's failures; errno says why. */
#define BK_POSIX_BAD_ADDRESS (-1)
#define BK_POSIX_NO_SOCKET (-2)
#define BK_POSIX_NO_BIND (-3)

/* Opens a non-blocking UDP socket bound to bind_address:port that talks to
   pc_address:port (dotted IPv4). Returns 0 or one of the failures above. */
int bk_posix_open(bk_posix* sock, const char* bind_address, const char* pc_address, uint16_t port);
void bk_posix_close(bk_posix* sock);

/* bk_posix_receive's results besides a length. */
#define BK_POSIX_NONE (-1)     /* nothing is waiting */
#define BK_POSIX_STRANGER (-2) /* a datagram from another address, dropped (see sock->stranger) */
#define BK_POSIX_ERROR (-3)    /* errno says why */

/* Takes the next waiting datagram into `buf`: its length, or one of the above.
   A datagram longer than `cap` keeps its first `cap` bytes and returns its
   true length (on Linux; elsewhere cap + 1), so a length above `cap` means
   cut: bk_input drops it by that length. Give it BK_MAX_PC_DATAGRAM bytes. */
long bk_posix_receive(bk_posix* sock, uint8_t* buf, size_t cap);

/* Takes up to `count` waiting datagrams in one system call where the system
   has one (recvmmsg; one recvfrom each elsewhere): datagram i goes to
   bufs + i * slot, cut to `slot` bytes, and lengths[i] gets its length or
   BK_POSIX_STRANGER (a length above `slot`: cut, as for bk_posix_receive). Returns how many slots were filled (0:
   nothing waits), or BK_POSIX_ERROR. A board that takes bursts from a fast PC saves a system call per datagram. */
long bk_posix_receive_batch(bk_posix* sock, uint8_t* bufs, size_t slot, size_t count, long* lengths);

/* Sends `head` and `body` as one datagram without copying them. Returns 0 or
   an errno value; EAGAIN or ENOBUFS mean the socket's buffer is full. */
int bk_posix_send(bk_posix* sock, const uint8_t* head, size_t head_len, const uint8_t* body, size_t body_len);

/* A bk_output_fn (output_context: the bk_posix): sends, waiting up to 100 ms for room
   when the socket's buffer is full; what still fails counts in send_errors
   and is left to the protocol's recovery, as a lost datagram. */
void bk_posix_output(void* sock, const uint8_t* head, size_t head_len, const uint8_t* body, size_t body_len);

/* CLOCK_MONOTONIC in milliseconds, for bk_input, bk_tick and bk_next_due. */
uint32_t bk_posix_now_ms(void);

/* One turn of a main loop: waits for a datagram or the link's timer (at most
   max_wait_ms), hands every waiting datagram from the PC to the link, ticks
   it when due. `buf` must hold the link's receive_bytes (BK_MAX_PC_DATAGRAM
   takes every datagram the PC sends). Returns 0, or -1 when poll failed or
   `cap` is below receive_bytes (errno EINVAL). */
int bk_posix_run_once(bk_posix* sock, bk_link* link, uint8_t* buf, size_t cap, int max_wait_ms);

#ifdef __cplusplus
}
#endif

#endif /* BK_POSIX_H */
