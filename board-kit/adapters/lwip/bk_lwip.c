/* board-kit's lwIP adapter: see bk_lwip.h. Modelled on lwIP's own raw-API
   apps (the TFTP server): the receive callback frees its pbuf on every path. */
#include "bk_lwip.h"

#include "lwip/pbuf.h"
#include "lwip/sys.h"

/* lwIP passes ownership of p to this callback. Datagrams from other addresses are released without
   touching any counter. */
static void on_receive(void* arg, struct udp_pcb* pcb, struct pbuf* p, const ip_addr_t* from, u16_t port) {
    bk_lwip* a = (bk_lwip*)arg;
    (void)pcb;
    (void)port; /* the PC's source port is not checked, as on the PC */
    if (ip_addr_cmp(from, &a->pc)) {
        const void* data = pbuf_get_contiguous(p, a->bounce, a->bounce_size, p->tot_len, 0);
        /* An empty datagram is handed on even when data is NULL, so the input function must accept
           NULL with length 0. A chain longer than bounce_size yields NULL and is counted instead. */
        if (data != NULL || p->tot_len == 0)
            a->input(a->target, sys_now(), (const uint8_t*)data, p->tot_len);
        else
            ++a->dropped;
    }
    /* Comes after the input call because data may point into p; the input function must not keep
       that pointer. */
    pbuf_free(p);
}

err_t bk_lwip_open(bk_lwip* a, u16_t port, const ip_addr_t* pc, bk_lwip_input_fn input, void* target, uint8_t* bounce,
                   u16_t bounce_size) {
    err_t err;
    a->pcb = udp_new();
    if (a->pcb == NULL) return ERR_MEM;
    ip_addr_copy(a->pc, *pc);
    a->port = port;
    a->input = input;
    a->target = target;
    a->bounce = bounce;
    a->bounce_size = bounce != NULL ? bounce_size : 0;
    a->dropped = 0;
    a->send_errors = 0;
    err = udp_bind(a->pcb, IP_ANY_TYPE, port);
    if (err != ERR_OK) {
        udp_remove(a->pcb);
        /* Cleared so that a later bk_lwip_close does not remove the pcb twice. */
        a->pcb = NULL;
        return err;
    }
    /* Registered last, once every field on_receive reads is set. lwIP keeps the pointer a, so the
       adapter must stay in place until bk_lwip_close. */
    udp_recv(a->pcb, on_receive, a);
    return ERR_OK;
}

void bk_lwip_close(bk_lwip* a) {
    if (a->pcb != NULL) udp_remove(a->pcb);
    a->pcb = NULL;
}

void bk_lwip_output(void* adapter, const uint8_t* head, size_t head_len, const uint8_t* body, size_t body_len) {
    bk_lwip* a = (bk_lwip*)adapter;
    /* PBUF_TRANSPORT leaves room in front for the UDP, IP and link headers. */
    struct pbuf* p =
        pbuf_alloc(PBUF_TRANSPORT, (u16_t)(BK_LWIP_COPY_PAYLOAD ? head_len + body_len : head_len), PBUF_RAM);
    /* Stands when the pbuf_alloc above fails, so that case reaches the error count at the end. */
    err_t err = ERR_MEM;
    if (p != NULL) {
        if (head_len > 0) pbuf_take(p, head, (u16_t)head_len);
#if BK_LWIP_COPY_PAYLOAD
        if (body_len > 0) pbuf_take_at(p, body, (u16_t)body_len, (u16_t)head_len);
#else
        if (body_len > 0) {
            struct pbuf* ref = pbuf_alloc(PBUF_RAW, (u16_t)body_len, PBUF_REF);
            if (ref == NULL) {
                pbuf_free(p);
                ++a->send_errors;
                return;
            }
            ref->payload = (void*)body;
            /* pbuf_cat gives the reference on ref to p, so the single pbuf_free(p) below releases
               both. */
            pbuf_cat(p, ref);
        }
#endif
        err = udp_sendto(a->pcb, p, &a->pc, a->port);
        /* udp_sendto does not take p over, so it is freed here whether or not the send succeeded. */
        pbuf_free(p);
    }
    if (err != ERR_OK) ++a->send_errors;
}

void bk_lwip_to_link(void* link, uint32_t now_ms, const uint8_t* datagram, size_t len) {
    bk_input((bk_link*)link, now_ms, datagram, len);
}

void bk_lwip_to_plain(void* plain, uint32_t now_ms, const uint8_t* datagram, size_t len) {
    (void)now_ms;
    bk_plain_input((bk_plain*)plain, datagram, len);
}
