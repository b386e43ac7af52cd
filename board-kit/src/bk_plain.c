/*
 * The plain mode: datagrams are raw bytes without a header. Every datagram
 * from the PC is delivered as it is; the board's own are paced by a pause.
 */
#include "board_kit.h"

void bk_plain_init(bk_plain* p, bk_output_fn output, void* output_context, bk_deliver_fn deliver, void* app_context,
                   uint16_t pause_ms) {
    p->output = output;
    p->output_context = output_context;
    p->deliver = deliver;
    p->app_context = app_context;
    p->pause_ms = pause_ms;
    p->paused = 0;
    p->next_send = 0;
}

void bk_plain_input(bk_plain* p, const uint8_t* d, size_t len) {
    if (p->deliver) p->deliver(p->app_context, d, len);
}

uint32_t bk_plain_next_due(const bk_plain* p, uint32_t now) {
    const int32_t wait = (int32_t)(p->next_send - now);
    return p->paused && wait > 0 ? (uint32_t)wait : 0u;
}

size_t bk_plain_send(bk_plain* p, uint32_t now, const uint8_t* data, size_t len) {
    if (bk_plain_next_due(p, now) > 0) return 0;
    if (len > BK_MAX_PLAIN_DATAGRAM) len = BK_MAX_PLAIN_DATAGRAM;
    p->output(p->output_context, 0, 0, data, len);
    p->paused = p->pause_ms > 0;
    p->next_send = now + p->pause_ms;
    return len;
}
