/*
 * board-kit's adapter for lwIP's raw API (NO_SYS=1 firmware, or lwIP's core
 * thread): one UDP pcb bound to the port, taking datagrams from the PC's
 * address only, sending with udp_sendto.
 *
 * Received datagrams are handed on in place when lwIP holds them in one pbuf
 * (the deliver callback then reads lwIP's own buffer); a datagram that came
 * as a pbuf chain is gathered into the caller's bounce buffer first, and one
 * longer than the bounce buffer is dropped and counted, never cut. Either way
 * the datagram goes on whole with its true length (tot_len), so the link's
 * receive_bytes is BK_MAX_PC_DATAGRAM. Sent
 * payloads are not copied: the library's slot is chained to a small header
 * pbuf as PBUF_REF, which lwIP copies itself where it must keep a packet
 * (ARP queue). A netif driver that sends after its linkoutput has returned
 * (DMA queues) must copy PBUF_REF pbufs as lwIP asks of every driver, or set
 * BK_LWIP_COPY_PAYLOAD to 1.
 */
#ifndef BK_LWIP_H
#define BK_LWIP_H

#include "board_kit.h"
#include "lwip/ip_addr.h"
#include "lwip/udp.h"

#ifndef BK_LWIP_COPY_PAYLOAD
#define BK_LWIP_COPY_PAYLOAD 0
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* What the adapter hands every datagram from the PC to: bk_lwip_to_link or
   bk_lwip_to_plain with the link as `target`, or a function of your own. */
typedef void (*bk_lwip_input_fn)(void* target, uint32_t now_ms, const uint8_t* datagram, size_t len);

typedef struct bk_lwip {
    struct udp_pcb* pcb;
    ip_addr_t pc;
    u16_t port;
    bk_lwip_input_fn input;
    void* target;
    uint8_t* bounce; /* for a datagram that arrives as a pbuf chain; may be NULL */
    u16_t bounce_size;
    uint32_t dropped;     /* datagrams from the PC that could not be handed on (chained, no bounce room) */
    uint32_t send_errors; /* datagrams lwIP would not send (no memory, no route) */
} bk_lwip;

/* Binds a new pcb to `port` on every address of the board, for the PC at `pc`
   (its port is `port` too). `bounce` of 1500 bytes takes any chain; NULL
   when your pbufs hold a whole datagram (PBUF_POOL_BUFSIZE >= 1500 plus headers).
   Returns ERR_OK, ERR_MEM or the error of udp_bind. */
err_t bk_lwip_open(bk_lwip* adapter, u16_t port, const ip_addr_t* pc, bk_lwip_input_fn input, void* target,
                   uint8_t* bounce, u16_t bounce_size);
void bk_lwip_close(bk_lwip* adapter);

/* A bk_output_fn (output_context: the bk_lwip). */
void bk_lwip_output(void* adapter, const uint8_t* head, size_t head_len, const uint8_t* body, size_t body_len);

/* bk_lwip_input_fn for a bk_link and a bk_plain. */
void bk_lwip_to_link(void* link, uint32_t now_ms, const uint8_t* datagram, size_t len);
void bk_lwip_to_plain(void* plain, uint32_t now_ms, const uint8_t* datagram, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* BK_LWIP_H */
