/*
 * The reliable mode: CONNECT/DISCONNECT, in-order delivery with ACK and
 * RESEND, the board's own data in a window, and the board's timers (the PC
 * has none, so every recovery starts here). docs/protocol.md says why each
 * rule is there; the comments below say what the code relies on.
 */
#include "bk_ext.h"
#include "board_kit.h"

/* rx_flags and the rest of the private bits. */
#define TX_SERVED 1u     /* served_seq and last_served_at are valid */
#define TX_COUNTED 2u    /* counted_seq is valid */
#define TX_TIMED 4u      /* the PC's first answer past the last go-back was timed */
#define TX_REPEAT_DUE 8u /* a go-back on served_seq again waits for the round trip */
#define TX_REPEATED 16u  /* went back on served_seq again at once, and nothing moved since */
#define TX_RTT 32u       /* timed_seq went once, at timed_at: its ACK times a round trip */
#define TX_MEASURED 64u  /* srtt8 and rttvar4 hold an estimate */
#define SLOT_FLAG 1u     /* the packet went out with flag 1 */
#define SLOT_PUSH 2u     /* the application asked for an ACK on it */
#define CLOCK_SEEN 1u    /* last_now holds a time */
#define CLOCK_LATE 2u    /* the overdue timer found has been counted */
#define SLOT_HELD 4u     /* the PC's last selective RESEND said it holds this packet */
/* ext_flags */
#define EXT_ENABLED 1u  /* the config turned the extensions on */
#define EXT_SENT 2u     /* our block went out in this connection (or its request) */
#define EXT_IN_USE 4u   /* the PC's block or a datagram only such a PC sends arrived */
#define EXT_ANSWERED 8u /* answered_seq is the seq of the PC's CONNECT we answered */
#define EXT_FLOWED 16u  /* DATA went either way in this connection */
#define EXT_REPORT 32u  /* the end report rides on every ACK and RESEND */
#define EXT_SHORT 64u   /* deliver took bytes without storing them since the last end */
#define EXT_CLOSED 128u /* closed_tag and closed_peer name the connection closed last */
/* BK_NO_EXTENSIONS builds the kit without them, for the smallest boards:
   every test of theirs is then a constant 0 and their code goes. */
#ifdef BK_NO_EXTENSIONS
#define EXT_BUILT 0
#else
#define EXT_BUILT 1
#endif
#define ON(l, bits) (EXT_BUILT && ((l)->ext_flags & (bits)))
/* The PC of the protocol takes datagrams of this many bytes at most. */
#define PLAIN_PEER_MAX BK_PC_MAX_RECEIVE

/* An empty DATA this far ahead makes a PC that is already connected answer RESEND. */
#define CONNECT_PROBE_SEQ 0x4000u
/* A probe DATA numbered this far past the oldest unacknowledged packet is
   ahead of anything the PC may expect, so it always draws a RESEND, and the
   number comes round for real only tens of thousands of packets later. */
#define PROBE_DISTANCE 0x7FFFu
/* While deliver refuses, the timer's wait doubles per ask up to probe_ms << this. */
#define REFUSED_BACKOFF_MAX 4u
/* After a restart on a copy of the PC's request, the answer goes this many
   times more while the board's DATA waits for the accept. */
#define ANSWER_REPEATS 3u
/* Doublings enough to take the floor's 1 ms past any ceiling. */
#define BACKOFF_LIMIT 24u

/* Lets a hosted compiler turn the payload copy into its memcpy; the
   freestanding build (-fno-tree-loop-distribute-patterns) keeps the loop. */
#ifdef __cplusplus
#define BK_RESTRICT __restrict
#else
#define BK_RESTRICT restrict
#endif

static void copy_bytes(uint8_t* BK_RESTRICT to, const uint8_t* BK_RESTRICT from, size_t n) {
    size_t i;
    for (i = 0; i < n; ++i) to[i] = from[i];
}

static int16_t seq_diff(uint16_t a, uint16_t b) { return (int16_t)(uint16_t)(a - b); }

/* Times are compared by their difference, so they may wrap past 2^32 ms. */
static int reached(uint32_t now, uint32_t when) { return (int32_t)(now - when) >= 0; }
static uint32_t later_of(uint32_t a, uint32_t b) { return reached(a, b) ? a : b; }

/* `from` doubled `times` times, at most `cap`. */
static uint32_t doubled(uint32_t from, unsigned times, uint32_t cap) {
    while (times-- > 0 && from < cap) from <<= 1;
    return from < cap ? from : cap;
}

/* The shortest recovery wait: the firmware's, else a default. A timer that
   runs out early on a connection using the extensions resends the oldest
   packet or the holes, not a window, so it may wait less there: a lost
   resend or ACK with the window full waits this out, a hundred round trips
   of a LAN at 5 ms. */
static uint32_t rto_floor(const bk_link* l) {
    const uint32_t floor = l->rto_floor != 0 ? l->rto_floor : ON(l, EXT_IN_USE) ? BK_EXT_RTO_FLOOR_MS : BK_RTO_FLOOR_MS;
    return floor < l->probe_ms ? floor : l->probe_ms;
}

/* One round trip timed (RFC 6298, in integers: gains 1/8 and 1/4). The wait
   is the estimate plus four variances, a millisecond at least (the clock's
   step), between the floor and probe_ms. */
static void rtt_sample(bk_link* l, uint32_t took) {
    uint32_t rto;
    if (took > l->probe_ms) took = l->probe_ms;
    if (!(l->tx_flags & TX_MEASURED)) {
        l->srtt8 = took << 3;
        l->rttvar4 = took << 1;
        l->tx_flags |= TX_MEASURED;
    } else {
        const uint32_t srtt = l->srtt8 >> 3;
        /* Rounded, so a steady round trip narrows the variance to under a millisecond. */
        l->rttvar4 = l->rttvar4 - ((l->rttvar4 + 2u) >> 2) + (took > srtt ? took - srtt : srtt - took);
        l->srtt8 = l->srtt8 - (l->srtt8 >> 3) + took;
    }
    rto = (l->srtt8 >> 3) + (l->rttvar4 > 1u ? l->rttvar4 : 1u);
    if (rto < rto_floor(l)) rto = rto_floor(l);
    l->rto = (uint16_t)(rto < l->probe_ms ? rto : l->probe_ms);
    ++l->stats.rtt_samples;
}

/* The wait of a timer that went `backoff` times unanswered. */
static uint32_t recovery_wait(const bk_link* l, unsigned backoff) {
    /* The estimate lasts across connections; a PC of the protocol after one
       that used the extensions still waits its own floor. */
    const uint32_t floor = rto_floor(l);
    return doubled(l->rto > floor ? l->rto : floor, backoff, l->probe_ms);
}

static void emit(bk_link* l, unsigned type, unsigned flag, uint16_t seq, const uint8_t* body, size_t len) {
    uint8_t head[BK_HEADER_BYTES];
    head[0] = (uint8_t)type;
    head[1] = (uint8_t)flag;
    head[2] = (uint8_t)(seq >> 8);
    head[3] = (uint8_t)(seq & 0xFFu);
    l->output(l->output_context, head, BK_HEADER_BYTES, body, len);
}

/* The i-th queued packet, oldest first: [length hi, length lo, SLOT_*, -, payload]. */
static uint8_t* slot_at(const bk_link* l, uint16_t i) {
    uint32_t at = (uint32_t)l->head + i;
    if (at >= l->capacity) at -= l->capacity;
    return l->buffer + at * l->slot_bytes;
}

static size_t slot_length(const uint8_t* slot) { return ((size_t)slot[0] << 8) | slot[1]; }

/* With the extensions a slot also keeps when it last went (bytes 4 to 7),
   for the selective RESEND's "sent before a packet the PC holds". */
static void send_slot_flagged(bk_link* l, uint16_t i, unsigned flag) {
    uint8_t* s = slot_at(l, i);
    if (l->slot_head > 4u) bk_ext_put32(s + 4, ++l->tx_stamp);
    if (ON(l, EXT_IN_USE)) flag = bk_ext_marked_flag(flag, l->tag);
    emit(l, BK_DATA, flag, (uint16_t)(l->oldest_seq + i), s + l->slot_head, slot_length(s));
}

static void send_slot(bk_link* l, uint16_t i) { send_slot_flagged(l, i, slot_at(l, i)[2] & SLOT_FLAG); }

uint16_t bk_payload_limit(const bk_link* l) {
    const uint16_t peer = (uint16_t)(l->peer_max - BK_HEADER_BYTES);
    return l->max_payload < peer ? l->max_payload : peer;
}

int bk_init(bk_link* link, const bk_config* c) {
    uint8_t* bytes = (uint8_t*)link;
    size_t i;
    const int ext = EXT_BUILT && c->extensions != 0;
    const size_t max_datagram = ext ? BK_EXT_MAX_DATAGRAM : BK_MAX_PC_DATAGRAM;
    const size_t receive = c->receive_bytes < max_datagram ? c->receive_bytes : max_datagram;
    if (c->output == 0) return BK_INIT_NO_OUTPUT;
    if (c->window > BK_MAX_WINDOW || c->queue > BK_MAX_QUEUE || c->max_payload == 0 ||
        c->max_payload > (ext ? BK_EXT_MAX_PAYLOAD : BK_MAX_PAYLOAD) || c->probe_ms == 0 ||
        c->receive_bytes < BK_HEADER_BYTES || (ext && c->keep > BK_MAX_WINDOW))
        return BK_INIT_BAD_SIZES;
    /* The slots are written whole: a buffer sized for the payloads alone
       would be overrun by 4 bytes a slot. */
    if (c->window > 0 &&
        (c->buffer == 0 || c->buffer_bytes < (ext ? BK_EXT_BUFFER_BYTES(c->window, c->queue, c->max_payload)
                                                  : BK_BUFFER_BYTES(c->window, c->queue, c->max_payload))))
        return BK_INIT_SHORT_BUFFER;
    if (ext && c->keep > 0 && (c->keep_buffer == 0 || c->keep_bytes < BK_KEEP_BYTES(c->keep, receive)))
        return BK_INIT_SHORT_BUFFER;
    for (i = 0; i < sizeof *link; ++i) bytes[i] = 0;
    link->output = c->output;
    link->output_context = c->output_context;
    link->deliver = c->deliver;
    link->event = c->event;
    link->app_context = c->app_context;
    link->buffer = c->buffer;
    link->receive_limit = (uint16_t)receive;
    link->peer_max = PLAIN_PEER_MAX;
    link->peer_keep = 0xFFFFu;
    link->slot_head = 4u;
    if (ext) {
        link->ext_flags = EXT_ENABLED;
        link->slot_head = 8u;
        link->tag = c->tag_seed;
        link->keep = c->keep;
        link->keep_buffer = c->keep_buffer;
    }
    link->window = c->window;
    link->capacity = c->window > 0 ? (uint16_t)(c->window + c->queue) : 0u;
    link->max_payload = c->max_payload;
    link->slot_bytes = (uint16_t)(c->max_payload + link->slot_head);
    link->block = c->block;
    link->probe_ms = c->probe_ms;
    link->disconnect_tries = c->disconnect_tries;
    link->idle_probe_limit = c->idle_probes;
    link->rto_floor = c->rto_floor_ms;
    /* Until a round trip is timed: probe_ms, as the firmware chose. */
    link->rto = c->probe_ms;
    return 0;
}

/* ---------------------------------------------------------------- sending */

/* Sends the first queued packet that is not in flight yet as new DATA. */
static void send_new(bk_link* l, uint32_t now, int force_flag) {
    uint8_t* s = slot_at(l, l->in_flight);
    int flag = force_flag || (s[2] & SLOT_PUSH) || l->in_flight + 1u >= l->window;
    if (l->block > 0 && ++l->block_count >= l->block) {
        l->block_count = 0;
        flag = 1;
    }
    /* A full window without a flagged packet would never be acknowledged. */
    s[2] = (uint8_t)((s[2] & SLOT_PUSH) | (flag ? SLOT_FLAG : 0u));
    send_slot(l, l->in_flight);
    ++l->in_flight;
    l->ext_flags |= EXT_FLOWED;
    if (flag) {
        ++l->flagged;
        l->retx_deadline = now + recovery_wait(l, l->tx_backoff);
        if (!(l->tx_flags & TX_RTT)) {
            l->tx_flags |= TX_RTT;
            l->timed_seq = (uint16_t)(l->oldest_seq + l->in_flight - 1u);
            l->timed_at = now;
        }
    }
}

/* A packet queued longer than this connection takes (queued for one that
   announced longer datagrams) waits for a connection that takes it. */
static int sendable(const bk_link* l) {
    return l->in_flight < l->queued && slot_length(slot_at(l, l->in_flight)) <= bk_payload_limit(l);
}

/* Our DATA waits for the PC's accept of a restarted connection (handle_connect). */
static int holding(const bk_link* l) { return EXT_BUILT && l->answer_waits > 0; }

static void pump(bk_link* l, uint32_t now) {
    while (l->state == BK_STATE_CONNECTED && !holding(l) && l->in_flight < l->window && sendable(l))
        send_new(l, now, 0);
}

static void retransmit(bk_link* l) {
    uint16_t i;
    /* Karn: an answer after copies may be the original's or a copy's. */
    l->tx_flags &= (uint8_t)~TX_RTT;
    for (i = 0; i < l->in_flight; ++i) {
        send_slot(l, i);
        ++l->stats.retransmitted;
    }
}

/* Forgets the `count` oldest packets in flight as delivered. */
/* The PC holds `count` more packets. The first answer that moves past a
   go-back tells how long its copies take to be answered: the round trip. */
static void drop_acked(bk_link* l, uint32_t now, uint16_t count) {
    if (count > 0 && (l->tx_flags & TX_SERVED) && !(l->tx_flags & TX_TIMED) &&
        seq_diff(l->served_seq, l->oldest_seq) >= 0 && seq_diff(l->served_seq, l->oldest_seq) < (int16_t)count) {
        const uint32_t took = now - l->last_served_at;
        l->goback_answer_ms = (uint16_t)(took < l->probe_ms ? took : l->probe_ms);
        l->tx_flags |= TX_TIMED;
    }
    if (count > 0 && seq_diff(l->served_seq, l->oldest_seq) < (int16_t)count)
        l->tx_flags &= (uint8_t) ~(TX_REPEAT_DUE | TX_REPEATED);
    if (count > 0) {
        /* Timed only by its own ACK (handle_ack): a later one's would add the time between them. */
        if ((l->tx_flags & TX_RTT) && seq_diff(l->timed_seq, l->oldest_seq) < (int16_t)count)
            l->tx_flags &= (uint8_t)~TX_RTT;
        l->tx_backoff = 0;
    }
    while (count-- > 0) {
        if (slot_at(l, 0)[2] & SLOT_FLAG) --l->flagged;
        if (++l->head >= l->capacity) l->head = 0;
        --l->queued;
        --l->in_flight;
        ++l->oldest_seq;
    }
}

/* The index of `seq` among the packets in flight, or -1. */
static int32_t find_in_flight(const bk_link* l, uint16_t seq) {
    const int16_t index = seq_diff(seq, l->oldest_seq);
    return index >= 0 && index < l->in_flight ? index : -1;
}

size_t bk_send_room(const bk_link* l) { return (size_t)(l->capacity - l->queued) * bk_payload_limit(l); }

size_t bk_send(bk_link* l, uint32_t now, const uint8_t* data, size_t len, unsigned flags) {
    const size_t limit = bk_payload_limit(l);
    size_t taken = 0;
    while (taken < len && l->queued < l->capacity) {
        uint8_t* s = slot_at(l, l->queued);
        size_t n = len - taken;
        if (n > limit) n = limit;
        s[0] = (uint8_t)(n >> 8);
        s[1] = (uint8_t)(n & 0xFFu);
        s[2] = 0;
        copy_bytes(s + l->slot_head, data + taken, n);
        taken += n;
        ++l->queued;
        if (taken == len && (flags & BK_PUSH)) s[2] = SLOT_PUSH;
    }
    pump(l, now);
    return taken;
}

/* ---------------------------------------------------------------- connection */

/* The next tag of the board's counter: one up for every connection it opens
   or answers anew, never 0, so a newer one is ahead of an older one. */
static void next_tag(bk_link* l) {
    if (++l->tag == 0) l->tag = 1;
}

/* CONNECT or DISCONNECT with flag, seq 0 unless answering, and our block. */
static void emit_block(bk_link* l, unsigned type, unsigned flag, unsigned role, uint32_t tag, uint32_t peer,
                       uint16_t answered) {
    uint8_t body[BK_EXT_BLOCK_BYTES];
    bk_ext_block b;
    b.version = BK_EXT_VERSION;
    b.role = (uint8_t)role;
    b.tag = tag;
    b.peer_tag = peer;
    b.answered = answered;
    b.max_datagram = l->receive_limit;
    b.keep = l->keep;
    bk_ext_encode_block(body, &b);
    emit(l, type, flag, 0, body, sizeof body);
}

/* The PC announced the extensions for this connection: from now on it gets them. */
static void use_extensions(bk_link* l, const bk_ext_block* b) {
    l->ext_flags |= EXT_IN_USE;
    l->answer_waits = 0;
    l->peer_tag = b->tag;
    /* Shorter than a header and a byte would leave no DATA at all: as if unsaid. */
    l->peer_max = b->max_datagram > BK_HEADER_BYTES ? b->max_datagram : (uint16_t)PLAIN_PEER_MAX;
    l->peer_keep = b->keep;
}

/* The connection ends; a DISCONNECT naming it may still come and is answered again. */
static void closed(bk_link* l, unsigned event) {
    if (ON(l, EXT_IN_USE)) {
        l->closed_tag = l->tag;
        l->closed_peer = l->peer_tag;
        l->ext_flags |= EXT_CLOSED;
    }
    l->state = BK_STATE_IDLE;
    l->pending_events |= event;
}

static void become_connected(bk_link* l, uint32_t now) {
    uint16_t i;
    l->state = BK_STATE_CONNECTED;
    l->rx_expected = 0;
    l->rx_flags = 0;
    l->refused_asks = 0;
    /* No number asked for yet: the first RESEND of the connection is timed too. */
    l->resent_from = 0xFFFFu;
    l->idle_probes = 0;
    l->last_progress = now;
    l->last_resend = now;
    l->last_data = now;
    /* Whatever the PC had not acknowledged goes again under the new numbers. */
    l->oldest_seq = 0;
    l->in_flight = 0;
    l->flagged = 0;
    l->block_count = 0;
    l->tx_flags &= (uint8_t) ~(TX_SERVED | TX_REPEAT_DUE | TX_REPEATED | TX_RTT);
    l->tx_backoff = 0;
    l->rx_backoff = 0;
    l->pending_events |= BK_EVENT_CONNECTED;
    /* Until the PC says otherwise it is one of the protocol. */
    l->ext_flags &= (uint8_t)(EXT_ENABLED | EXT_CLOSED);
    l->answer_waits = 0;
    l->peer_tag = 0;
    l->peer_max = PLAIN_PEER_MAX;
    /* Unknown until its block says: a list then bounds nothing. */
    l->peer_keep = 0xFFFFu;
    l->stored = 0;
    l->keep_base = 0;
    for (i = 0; i < l->keep; ++i) l->keep_buffer[(size_t)i * l->receive_limit] = 0;
}

static void handle_connect(bk_link* l, uint32_t now, unsigned flag, uint16_t seq, const uint8_t* d, size_t len) {
    bk_ext_block b;
    const int block = ON(l, EXT_ENABLED) && bk_ext_decode_block(d, len, &b);
    if (flag == BK_FLAG_PC_CONTROL) {
        /* The PC's answer to our CONNECT, or its accept of ours; a late copy
           must not reset a running connection. */
        if (block && b.role == BK_EXT_ACCEPT) {
            if (l->state != BK_STATE_CONNECTED || !ON(l, EXT_SENT) || ON(l, EXT_IN_USE)) return;
            if (b.peer_tag == l->tag)
                use_extensions(l, &b);
            else if (ON(l, EXT_ANSWERED) && bk_ext_tag_ahead(l->tag, b.peer_tag))
                /* It accepts an older connection of ours: it never heard that
                   we started anew and would take our DATA for the old one's. */
                emit_block(l, BK_CONNECT, BK_FLAG_PC_CONTROL, BK_EXT_ANSWER, l->tag, 0, l->answered_seq);
            return;
        }
        /* An answer naming another request of ours is a late copy. */
        if (block && (!ON(l, EXT_SENT) || b.peer_tag != l->tag)) return;
        if (l->state == BK_STATE_CONNECTING) {
            if (l->attempts == 1) rtt_sample(l, now - l->control_at);
            become_connected(l, now);
            if (block) {
                l->ext_flags |= EXT_SENT;
                use_extensions(l, &b);
            }
        } else if (block && l->state == BK_STATE_CONNECTED && !ON(l, EXT_IN_USE)) {
            /* We took the connection from the PC's numbers (its answer came late). */
            use_extensions(l, &b);
        }
        return;
    }
    if (!ON(l, EXT_ENABLED)) {
        emit(l, BK_CONNECT, BK_FLAG_NONE, 0, 0, 0);
        become_connected(l, now);
        return;
    }
    /* A copy of the request we answered: keeping the counters is right when
       both ends tell connections apart, and the same as restarting them
       while nothing flowed. */
    if (l->state == BK_STATE_CONNECTED && ON(l, EXT_ANSWERED) && l->answered_seq == seq &&
        (l->ext_flags & (EXT_IN_USE | EXT_FLOWED)) != EXT_FLOWED) {
        emit_block(l, BK_CONNECT, BK_FLAG_PC_CONTROL, BK_EXT_ANSWER, l->tag, 0, seq);
        return;
    }
    {
        /* The request we answered, after DATA flowed and before the PC's
           accept: a copy, or the PC connecting again. A PC of version 1 whose
           accept is on its way and that loses this answer would take our DATA
           numbered afresh for its old connection's next, so none goes until
           its accept names the new tag; a PC of the protocol never accepts,
           and gets our DATA after the last repeat's wait. */
        const int copy_after_flow = l->state == BK_STATE_CONNECTED && ON(l, EXT_ANSWERED) && l->answered_seq == seq;
        next_tag(l);
        become_connected(l, now);
        l->ext_flags |= EXT_SENT | EXT_ANSWERED;
        l->answered_seq = seq;
        emit_block(l, BK_CONNECT, BK_FLAG_PC_CONTROL, BK_EXT_ANSWER, l->tag, 0, seq);
        if (copy_after_flow) {
            l->answer_waits = ANSWER_REPEATS + 1u;
            l->control_next = now + recovery_wait(l, 0);
        }
    }
}

/* The answer again while the DATA waits for the PC's accept; after the last
   wait the PC is taken for one of the protocol. */
static void repeat_answer(bk_link* l, uint32_t now) {
    if (!reached(now, l->control_next)) return;
    if (--l->answer_waits == 0) return;
    emit_block(l, BK_CONNECT, BK_FLAG_PC_CONTROL, BK_EXT_ANSWER, l->tag, 0, l->answered_seq);
    l->control_next = now + recovery_wait(l, ANSWER_REPEATS + 1u - l->answer_waits);
}

/* Our DISCONNECT: with the pair of tags once the PC uses the extensions. */
static void send_disconnect(bk_link* l) {
    if (ON(l, EXT_IN_USE) && l->peer_tag != 0)
        emit_block(l, BK_DISCONNECT, BK_FLAG_NONE, BK_EXT_REQUEST, l->tag, l->peer_tag, 0);
    else
        emit(l, BK_DISCONNECT, BK_FLAG_NONE, 0, 0, 0);
}

static void handle_disconnect(bk_link* l, uint32_t now, const uint8_t* d, size_t len) {
    bk_ext_block b;
    if (ON(l, EXT_ENABLED) && bk_ext_decode_block(d, len, &b)) {
        /* Ours names our tag, and the PC's once we know it. */
        const int ours = l->state != BK_STATE_IDLE && ON(l, EXT_SENT) && b.peer_tag == l->tag &&
                         (l->peer_tag == 0 || b.tag == l->peer_tag);
        if (!ours) {
            /* A late copy, unless it asks again to close the connection just closed (our answer was lost). */
            if (b.role == BK_EXT_REQUEST && ON(l, EXT_CLOSED) && b.tag == l->closed_peer && b.peer_tag == l->closed_tag)
                emit_block(l, BK_DISCONNECT, BK_FLAG_NONE, BK_EXT_ANSWER, l->closed_tag, l->closed_peer, 0);
            return;
        }
        if (!ON(l, EXT_IN_USE)) use_extensions(l, &b);
    }
    if (l->state == BK_STATE_DISCONNECTING) {
        if (l->attempts == 1) rtt_sample(l, now - l->control_at);
        closed(l, BK_EVENT_CLOSED);
        return;
    }
    /* Answered in every other state: the PC stays connected until it hears one,
       so a repeated DISCONNECT after a lost answer must be answered again. */
    if (ON(l, EXT_IN_USE))
        emit_block(l, BK_DISCONNECT, BK_FLAG_NONE, BK_EXT_ANSWER, l->tag, l->peer_tag, 0);
    else
        emit(l, BK_DISCONNECT, BK_FLAG_NONE, 0, 0, 0);
    if (l->state == BK_STATE_CONNECTED) closed(l, BK_EVENT_PC_DISCONNECTED);
}

/* ---------------------------------------------------------------- receiving */

/* The keep ring's slot of DATA rx_expected + offset (1 to keep):
   [0 empty, else 1 + its flag; -; length hi, lo; payload]. */
static uint8_t* kept_at(const bk_link* l, uint16_t offset) {
    uint32_t at = (uint32_t)l->keep_base + offset - 1u;
    if (at >= l->keep) at -= l->keep;
    return l->keep_buffer + at * (size_t)l->receive_limit;
}

/* ACK or RESEND carrying the end report while one stands. */
static void emit_answer(bk_link* l, unsigned type, uint16_t seq) {
    uint8_t report[BK_EXT_REPORT_BYTES];
    if (!ON(l, EXT_REPORT)) {
        emit(l, type, BK_FLAG_NONE, seq, 0, 0);
        return;
    }
    bk_ext_encode_report(report, l->report_status, l->report_bytes);
    emit(l, type, BK_FLAG_NONE, seq, report, sizeof report);
}

/* A RESEND of the number we expect, with the list of what the keep ring
   holds past it (never longer than the PC takes); bare when it holds
   nothing, which asks for the go-back. */
static void emit_resend(bk_link* l, int timer) {
    /* Behind the ring: without one (keep 0) there is no list to build. */
    uint8_t* const list = l->keep > 0 ? l->keep_buffer + (size_t)l->keep * l->receive_limit : 0;
    const size_t head = BK_HEADER_BYTES + BK_EXT_SELECTIVE_HEAD;
    const size_t room = l->peer_max > head ? l->peer_max - head : 0u;
    size_t bytes = 0, i;
    if (list != 0 && ON(l, EXT_IN_USE)) {
        for (i = 0; i < l->keep && i / 8u < room; ++i) {
            if (i % 8u == 0) list[BK_EXT_SELECTIVE_HEAD + i / 8u] = 0;
            if (kept_at(l, (uint16_t)(i + 1u))[0]) {
                list[BK_EXT_SELECTIVE_HEAD + i / 8u] |= (uint8_t)(0x80u >> (i % 8u));
                bytes = i / 8u + 1u;
            }
        }
    }
    if (bytes == 0) {
        emit_answer(l, BK_RESEND, l->rx_expected);
        return;
    }
    list[0] = BK_EXT_SELECTIVE;
    list[1] = timer ? BK_EXT_SELECTIVE_TIMER : 0u;
    emit(l, BK_RESEND, BK_FLAG_NONE, l->rx_expected, list, BK_EXT_SELECTIVE_HEAD + bytes);
}

static void ask_resend_as(bk_link* l, uint32_t now, int timer) {
    /* Only the first ask for a hole is timed (Karn): the go-back a repeat
       draws may answer either. A probe of a quiet link draws nothing timely.
       With the extensions a list the PC's DATA past the hole drew resends
       nothing it resent after what the list holds, so the packet asked for
       still answers the first ask (or one after it, a longer time, never a
       shorter): the timing stands. Else the lists that every hole draws
       before its packet comes back left the link untimed, and a timer that
       ran out before the first sample waited probe_ms. */
    const int first = (l->rx_flags & BK_RX_GAP) && l->resent_from != l->rx_expected;
    const int stands = !first && !timer && ON(l, EXT_IN_USE) && (l->rx_flags & BK_RX_GAP);
    if (!stands) l->rx_flags = (uint8_t)(first ? l->rx_flags | BK_RX_TIMED : l->rx_flags & ~BK_RX_TIMED);
    emit_resend(l, timer);
    ++l->stats.resend_asked;
    l->last_resend = now;
    l->resent_from = l->rx_expected;
    l->rx_flags &= (uint8_t) ~(BK_RX_PROGRESS | BK_RX_GOBACK);
}

static void ask_resend(bk_link* l, uint32_t now) { ask_resend_as(l, now, 0); }

/* Asks for the packet deliver refused: the hole reaches as far as what was
   dropped behind it, so the go-back it draws is read as any other. */
static void ask_refused(bk_link* l, uint32_t now) {
    l->rx_flags = (uint8_t)((l->rx_flags & ~BK_RX_REFUSED) | BK_RX_GAP);
    ask_resend_as(l, now, 1);
}

/* deliver refused the expected packet `seq`. Unlike a loss, asking at once
   would bring the PC's window back into the same full application, at the
   round-trip rate for as long as it stays full (the PC goes back on every
   RESEND): the link keeps quiet until bk_receive_ready or its timer. */
static void refuse(bk_link* l, uint32_t now, uint16_t seq) {
    ++l->stats.refused;
    if (l->rx_flags & BK_RX_REFUSED) return;
    if (!(l->rx_flags & BK_RX_GAP)) {
        l->gap_end = seq;
        l->last_past_hole = seq;
    }
    l->rx_flags |= BK_RX_REFUSED;
    l->last_progress = now; /* the timer counts from the refusal */
}

/* Hands in-order payload to deliver: 1 taken (stored or not, as it says), 0 refused. */
static int take(bk_link* l, const uint8_t* body, size_t len) {
    const int r = l->deliver ? l->deliver(l->app_context, body, len) : -1;
    if (r > 0) l->stored += len;
    if (r < 0) l->ext_flags |= EXT_SHORT;
    return r != 0;
}

/* A DATA with flag 3 was taken: the file ends here, and every answer says what was stored of it. */
static void file_end(bk_link* l) {
    l->report_bytes = l->stored;
    l->report_status = (l->ext_flags & EXT_SHORT) ? BK_EXT_REPORT_SHORT : BK_EXT_REPORT_ALL;
    l->stored = 0;
    l->ext_flags = (uint8_t)((l->ext_flags & ~EXT_SHORT) | EXT_REPORT);
    l->pending_events |= BK_EVENT_FILE_END;
}

/* After in-order DATA was taken: the kept packets it joins up with, in
   order. Returns nonzero when any was delivered; one that deliver refuses
   ends the run (it and what is kept past it come again on the PC's go-back). */
static int deliver_kept(bk_link* l, uint32_t now, int* ended) {
    int any = 0;
    for (;;) {
        uint8_t* k = l->keep > 0 ? kept_at(l, 1) : 0;
        if (++l->keep_base >= l->keep) l->keep_base = 0;
        if (k == 0 || k[0] == 0) break;
        k[0] = 0;
        if (!take(l, k + 4, ((size_t)k[2] << 8) | k[3])) {
            uint16_t i;
            for (i = 0; i < l->keep; ++i) l->keep_buffer[(size_t)i * l->receive_limit] = 0;
            l->keep_base = 0;
            refuse(l, now, l->rx_expected);
            return any;
        }
        any = 1;
        if (k[1] == BK_FLAG_LAST) {
            file_end(l);
            *ended = 1;
        }
        ++l->rx_expected;
    }
    return any;
}

/* Keeps DATA rx_expected + diff in the ring when it fits; whether the ring
   now holds anything past the hole (so a RESEND can carry a list). */
static int keeps_past_hole(bk_link* l, int16_t diff, size_t len, unsigned flag, const uint8_t* body) {
    uint16_t i;
    if (diff <= (int16_t)l->keep && len + BK_HEADER_BYTES <= l->receive_limit) {
        uint8_t* k = kept_at(l, (uint16_t)diff);
        if (k[0] == 0) {
            k[0] = 1u;
            k[1] = (uint8_t)flag;
            k[2] = (uint8_t)(len >> 8);
            k[3] = (uint8_t)len;
            copy_bytes(k + 4, body, len);
        }
        return 1;
    }
    for (i = 1; i <= l->keep; ++i)
        if (kept_at(l, i)[0]) return 1;
    return 0;
}

static void handle_data(bk_link* l, uint32_t now, unsigned flag, uint16_t seq, const uint8_t* body, size_t len) {
    const int16_t diff = seq_diff(seq, l->rx_expected);
    const int ext = ON(l, EXT_IN_USE) != 0;
    int run_restarted, ended = 0;
    l->last_data = now;
    l->idle_probes = 0;
    l->rx_flags |= BK_RX_ANY;
    l->ext_flags |= EXT_FLOWED;
    /* The report stands until a later DATA: one at or past the number expected. */
    if (diff >= 0) l->ext_flags &= (uint8_t)~EXT_REPORT;
    if (diff == 0) {
        if (!take(l, body, len)) {
            refuse(l, now, seq);
            return;
        }
        l->rx_flags &= (uint8_t)~BK_RX_REFUSED;
        l->refused_asks = 0;
        l->rx_backoff = 0;
        /* A PC of the protocol sends in the new connection; a repeat of our
           answer after its DATA was acknowledged would fail its transfer. */
        l->answer_waits = 0;
        if ((l->rx_flags & BK_RX_TIMED) && seq == l->resent_from) {
            l->rx_flags &= (uint8_t)~BK_RX_TIMED;
            rtt_sample(l, now - l->last_resend);
        }
        /* A number past the one we asked for, while the hole is open: it was
           seen before, so this is the PC's go-back, not a late original. */
        if ((l->rx_flags & BK_RX_GAP) && seq != l->resent_from) l->rx_flags |= BK_RX_GOBACK;
        ++l->rx_expected;
        l->last_progress = now;
        l->rx_flags |= BK_RX_PROGRESS;
        if (ext && flag == BK_FLAG_LAST) {
            file_end(l);
            ended = 1;
        }
        /* A hole filled so that kept packets follow: answered as a flagged one. */
        if (ext && deliver_kept(l, now, &ended)) flag = BK_FLAG_ACK_REQUEST;
        if ((l->rx_flags & BK_RX_GAP) && seq_diff(l->rx_expected, l->gap_end) > 0) l->rx_flags &= (uint8_t)~BK_RX_GAP;
        if (flag == BK_FLAG_ACK_REQUEST || ended) {
            emit_answer(l, BK_ACK, (uint16_t)(l->rx_expected - 1u));
            ++l->stats.acks_sent;
        }
        return;
    }
    if (diff < 0) {
        ++l->stats.duplicates;
        /* The PC's timer may resend its oldest packet: tell it what we have. */
        if (ext && !(l->rx_flags & BK_RX_REFUSED)) emit_answer(l, BK_ACK, (uint16_t)(l->rx_expected - 1u));
        return;
    }
    if (l->rx_flags & BK_RX_REFUSED) {
        /* Behind the refused packet: dropped without a word, but remembered
           as seen past the hole for when the link asks. */
        if (seq_diff(seq, l->gap_end) > 0) l->gap_end = seq;
        l->last_past_hole = seq;
        return;
    }
    if (ext && l->keep > 0 && keeps_past_hole(l, diff, len, flag, body)) {
        /* Kept, or something is: DATA past the hole is answered with what is
           held, so the PC resends only what is missing. One that just
           continues the run seen (the next number, unflagged) adds nothing
           the next answer would not say, so only every BK_EXT_QUIET_RUN-th
           is: each answer costs both ends a datagram, and a window's worth
           past every hole took a third of the time at 5 % loss. */
        const int continues = (l->rx_flags & BK_RX_GAP) && seq == (uint16_t)(l->gap_end + 1u) &&
                              flag != BK_FLAG_ACK_REQUEST && flag != BK_FLAG_LAST;
        if (!(l->rx_flags & BK_RX_GAP) || seq_diff(seq, l->gap_end) > 0) l->gap_end = seq;
        l->rx_flags |= BK_RX_GAP;
        l->last_past_hole = seq;
        if (continues && ++l->quiet_run < BK_EXT_QUIET_RUN) return;
        l->quiet_run = 0;
        ask_resend(l, now);
        return;
    }
    /* Nothing kept (beyond the ring, or no ring): a bare RESEND asks for a
       go-back, so it is asked once per hole as without the extensions; one
       for every DATA past the hole would make the PC go back a window each
       time. */
    if (!(l->rx_flags & BK_RX_GAP)) {
        /* Once per hole, not once per datagram past it. */
        l->rx_flags |= BK_RX_GAP;
        l->gap_end = seq;
        l->last_past_hole = seq;
        ask_resend(l, now);
        return;
    }
    run_restarted = seq_diff(seq, l->last_past_hole) <= 0;
    l->last_past_hole = seq;
    if (seq_diff(seq, l->gap_end) > 0) {
        l->gap_end = seq;
        /* Past everything seen after the hole, while the PC's go-back has
           been arriving since our RESEND (the packet we asked for came in
           order, or one seen past the hole did): a packet sent after the
           go-back's copies, so the hole is a new loss (a copy lost). Ask at
           once instead of after a probe interval; if what came was a late
           original on a path that reorders, that costs one go-back more. */
        if (l->rx_flags & (BK_RX_GOBACK | BK_RX_PROGRESS)) ask_resend(l, now);
        /* Otherwise further originals sent before the PC saw our RESEND. */
        return;
    }
    /* Numbers past the hole started over without the missing one: on an
       ordered path that is the PC's go-back, whose copy of it was lost. Ask
       again now rather than after a probe interval (a reordered pair only
       costs one go-back more). */
    if (run_restarted && !(l->rx_flags & BK_RX_PROGRESS)) {
        ask_resend(l, now);
        return;
    }
    /* Below the highest number seen, after the resent run began arriving: on
       an ordered path that is a resent packet, so another one of the run was lost. */
    if (l->rx_flags & BK_RX_PROGRESS) ask_resend(l, now);
}

/* ---------------------------------------------------------------- the PC's answers */

static void handle_ack(bk_link* l, uint32_t now, uint16_t seq) {
    const int32_t index = find_in_flight(l, seq);
    if (index < 0) return;
    if ((l->tx_flags & TX_RTT) && seq == l->timed_seq) {
        l->tx_flags &= (uint8_t)~TX_RTT;
        rtt_sample(l, now - l->timed_at);
    }
    drop_acked(l, now, (uint16_t)(index + 1));
    l->retx_deadline = now + recovery_wait(l, l->tx_backoff);
}

/* When the copies of the last go-back can first have drawn a RESEND: a round
   trip after it, a millisecond at least (the clock's step). */
static uint32_t repeat_allowed_at(const bk_link* l) {
    return l->last_served_at + (l->goback_answer_ms > 0 ? l->goback_answer_ms : 1u);
}

static void go_back(bk_link* l, uint32_t now, uint16_t seq, int repeat);

static int marks_any(const uint8_t* list, size_t bytes) {
    size_t i;
    for (i = 0; i < bytes; ++i)
        if (list[i]) return 1;
    return 0;
}

/* Serial order of the send stamps: nonzero when a went out before b. */
static int stamp_before(uint32_t a, uint32_t b) { return (int32_t)(a - b) < 0; }

/* RESEND n with the PC's list of what it holds past n: resends only what
   is missing and presumed lost (sent or last resent before a packet the PC
   holds, or any when its timer asks), never what it holds, so the further
   RESEND n drawn by packets still on their way resend nothing. */
static void selective_resend(bk_link* l, uint32_t now, int32_t index, uint8_t bits, const uint8_t* list,
                             size_t list_bytes) {
    uint32_t newest = 0;
    int have = 0;
    uint16_t i, resent = 0;
    drop_acked(l, now, (uint16_t)index);
    for (i = 0; i < l->in_flight; ++i) {
        uint8_t* s = slot_at(l, i);
        const int held = i > 0 && bk_ext_list_holds(list, list_bytes, (size_t)i - 1u);
        s[2] = (uint8_t)(held ? s[2] | SLOT_HELD : s[2] & ~SLOT_HELD);
        if (held && (!have || stamp_before(newest, bk_ext_get32(s + 4)))) {
            newest = bk_ext_get32(s + 4);
            have = 1;
        }
    }
    for (i = 0; i < l->in_flight; ++i) {
        const uint8_t* s = slot_at(l, i);
        /* Past what the PC keeps behind the hole it dropped what came, and
           its list cannot say so: those go when its expected number reaches them. */
        if (!(bits & BK_EXT_SELECTIVE_TIMER) && i > l->peer_keep) break;
        if ((s[2] & SLOT_HELD) ||
            !((bits & BK_EXT_SELECTIVE_TIMER) || (have && stamp_before(bk_ext_get32(s + 4), newest))))
            continue;
        send_slot(l, i);
        ++resent;
    }
    if (resent == 0) return;
    /* Karn: an answer after copies may be the original's or a copy's. */
    l->tx_flags &= (uint8_t)~TX_RTT;
    l->stats.retransmitted += resent;
    ++l->stats.resend_served;
    l->retx_deadline = now + recovery_wait(l, l->tx_backoff);
}

static void handle_resend(bk_link* l, uint32_t now, uint16_t seq, const uint8_t* d, size_t len) {
    int32_t index;
    int recent;
    uint8_t bits;
    const uint8_t* list;
    size_t list_bytes;
    if (seq == (uint16_t)(l->oldest_seq + l->in_flight)) {
        /* The PC expects what we have not sent yet: it holds everything. */
        drop_acked(l, now, l->in_flight);
        return;
    }
    index = find_in_flight(l, seq);
    if (index < 0) return;
    /* A list that marks nothing, without the timer's bit, says no more than a bare RESEND: the go-back. */
    if (ON(l, EXT_IN_USE) && bk_ext_decode_selective(d, len, &bits, &list, &list_bytes) &&
        ((bits & BK_EXT_SELECTIVE_TIMER) || marks_any(list, list_bytes))) {
        selective_resend(l, now, index, bits, list, list_bytes);
        return;
    }
    /* The PC holds everything before the number it asks for. */
    drop_acked(l, now, (uint16_t)index);
    if (!(l->tx_flags & TX_COUNTED) || l->counted_seq != seq) {
        l->tx_flags |= TX_COUNTED;
        l->counted_seq = seq;
        l->resends_since_goback = 0;
        l->stale_resends_left = 0;
    }
    ++l->resends_since_goback;
    /* The PC asks once for every datagram past its hole; one go-back answers
       them all, unless more ask than what was sent before it can account for. */
    recent = (l->tx_flags & TX_SERVED) && l->served_seq == seq && !reached(now, l->last_served_at + l->probe_ms);
    if (recent && l->resends_since_goback <= l->stale_resends_left) return;
    /* The copies of the go-back repeated at once were refused as well: the
       PC's receive queue is full (a PC that answers every DATA past a refused
       one with RESEND), or the path lost the packet a third time. Going back
       once per round trip would keep the link full of copies for as long as
       the queue stays full; the probe timer goes back instead. */
    if (recent && (l->tx_flags & TX_REPEATED)) return;
    /* Nor can that go-back's copies ask sooner than a round trip after it
       (a millisecond at least: the clock's step): what asks earlier is older,
       duplicated or reordered. Going back on it would send a window whose
       copies ask again, a storm that grows while the PC's queue is full. */
    if (recent && !reached(now, repeat_allowed_at(l))) {
        /* Not dropped: if every RESEND its copies draw comes before then, none
           would be left to ask, and only the probe timer would go back. */
        l->tx_flags |= TX_REPEAT_DUE;
        return;
    }
    go_back(l, now, seq, recent);
}

/* Goes back to `seq` for the PC's RESEND; `repeat` when it went back there already. */
static void go_back(bk_link* l, uint32_t now, uint16_t seq, int repeat) {
    const uint16_t past_hole = (uint16_t)(l->in_flight - 1u);
    uint16_t drawn_by_copies;
    /* Each packet past the hole went out once since the go-back before this
       one and draws at most one RESEND; those beyond the stale ones counted so
       far came from that go-back's copies, which this go-back replaces. */
    drawn_by_copies = l->resends_since_goback > l->stale_resends_left
                          ? (uint16_t)(l->resends_since_goback - l->stale_resends_left)
                          : 0u;
    if (repeat) ++l->stats.repeat_serves;
    l->stale_resends_left = past_hole > drawn_by_copies ? (uint16_t)(past_hole - drawn_by_copies) : 0u;
    l->resends_since_goback = 0;
    retransmit(l);
    ++l->stats.resend_served;
    if (repeat)
        l->tx_flags |= TX_REPEATED;
    else if (!(l->tx_flags & TX_SERVED) || l->served_seq != seq)
        l->tx_flags &= (uint8_t)~TX_REPEATED;
    l->tx_flags = (uint8_t)((l->tx_flags | TX_SERVED) & ~(TX_TIMED | TX_REPEAT_DUE));
    l->served_seq = seq;
    l->last_served_at = now;
    l->retx_deadline = now + recovery_wait(l, l->tx_backoff);
}

/* ---------------------------------------------------------------- entry points */

/* Events are told once the datagram or timer is dealt with, so a callback
   may send at once; then new data goes out as far as the window allows. */
static void finish(bk_link* l, uint32_t now) {
    const unsigned events = l->pending_events;
    unsigned bit;
    l->pending_events = 0;
    if (l->event)
        for (bit = 1; bit <= BK_EVENT_FILE_END; bit <<= 1)
            if (events & bit) l->event(l->app_context, bit);
    pump(l, now);
}

/* The checks behind the stats' last counters, on every bk_input and bk_tick. */
static void watch_clock(bk_link* l, uint32_t now, int datagram) {
    if ((l->clock_flags & CLOCK_SEEN) && now == l->last_now) {
        if (datagram && ++l->same_time_run >= BK_CLOCK_STALL_DATAGRAMS) {
            ++l->stats.clock_stalls;
            l->same_time_run = 0;
        }
    } else {
        if ((l->clock_flags & CLOCK_SEEN) && !reached(now, l->last_now)) ++l->stats.clock_backwards;
        l->same_time_run = 0;
    }
    l->last_now = now;
    l->clock_flags |= CLOCK_SEEN;
    /* Due by now - probe_ms already: the tick that should have come is a
       whole probe interval late. */
    if (bk_next_due(l, now - l->probe_ms) == 0) {
        if (!(l->clock_flags & CLOCK_LATE)) ++l->stats.ticks_overdue;
        l->clock_flags |= CLOCK_LATE;
    }
}

void bk_input(bk_link* l, uint32_t now, const uint8_t* d, size_t len) {
    unsigned type, flag;
    uint16_t seq;
    watch_clock(l, now, 1);
    if (len < BK_HEADER_BYTES) {
        ++l->stats.too_short;
        return;
    }
    if (len > l->receive_limit) {
        ++l->stats.too_long;
        return;
    }
    type = d[0];
    flag = d[1];
    seq = (uint16_t)((d[2] << 8) | d[3]);
    if (type == BK_CONNECT) {
        handle_connect(l, now, flag, seq, d, len);
    } else if (type == BK_DISCONNECT) {
        handle_disconnect(l, now, d, len);
    } else if (type == BK_DATA || type == BK_ACK || type == BK_RESEND) {
        /* A connected PC answers a repeated CONNECT with silence, but numbers
           afresh from it: its RESEND 0 (the answer to our probe) or its DATA 0
           proves it took one. Nothing else does: a board that has just
           restarted still hears the PC's traffic of the old connection, and
           our DATA numbered from 0 would pass for that connection's next. */
        if (l->state == BK_STATE_CONNECTING && seq == 0 && type != BK_ACK) {
            /* Our request's block went out: its answer, or what only a PC that took it sends, may follow. */
            const uint8_t sent = l->ext_flags & EXT_SENT;
            become_connected(l, now);
            l->ext_flags |= sent;
        }
        /* Only a PC that took our block sends these (its accept may have been lost). */
        if (ON(l, EXT_SENT) && !ON(l, EXT_IN_USE) && !holding(l) &&
            ((type == BK_DATA && flag == BK_FLAG_LAST) ||
             (type == BK_RESEND && len > BK_HEADER_BYTES && d[BK_HEADER_BYTES] == BK_EXT_SELECTIVE)))
            l->ext_flags |= EXT_IN_USE;
        if (l->state == BK_STATE_CONNECTED) {
            if (type == BK_DATA)
                handle_data(l, now, flag, seq, d + BK_HEADER_BYTES, len - BK_HEADER_BYTES);
            else if (type == BK_ACK)
                handle_ack(l, now, seq);
            else
                handle_resend(l, now, seq, d, len);
        }
    }
    finish(l, now);
}

/* When the receive side next sends a RESEND on its own; 0 when it will not. */
static int receive_probe_due(const bk_link* l, uint32_t* due) {
    if (l->state != BK_STATE_CONNECTED) return 0;
    /* The PC holds the refused packet and has no timer: the link must ask
       again some time, whatever the probing mode, but each ask costs the PC's
       window, so a refusal that lasts is asked about less and less often. */
    if (l->rx_flags & BK_RX_REFUSED) {
        *due = later_of(l->last_progress, l->last_resend) +
               doubled(l->rto, l->refused_asks, (uint32_t)l->probe_ms << REFUSED_BACKOFF_MAX);
        return 1;
    }
    if (l->rx_flags & BK_RX_GAP) {
        *due = later_of(l->last_progress, l->last_resend) + recovery_wait(l, l->rx_backoff);
        return 1;
    }
    /* A board that is done keeps probing while the connection lasts: the PC
       ignores a probe of an idle link, and one after a lost last ACK
       completes its transfer. One that just serves gives up after a few. */
    if (l->probing != BK_PROBE_EXPECTING) {
        if (!(l->rx_flags & BK_RX_ANY)) return 0;
        if (l->probing == BK_PROBE_AFTER_DATA && l->idle_probes >= l->idle_probe_limit) return 0;
    }
    *due = later_of(l->last_data, l->last_resend) + recovery_wait(l, l->rx_backoff);
    return 1;
}

static void send_control_repeat(bk_link* l, uint32_t now) {
    uint32_t wait;
    if (!reached(now, l->control_next)) return;
    l->control_at = now;
    if (l->state == BK_STATE_CONNECTING) {
        /* Every repeat carries the same tag: a PC that answered it already changes nothing. */
        if (ON(l, EXT_SENT))
            emit_block(l, BK_CONNECT, BK_FLAG_NONE, BK_EXT_REQUEST, l->tag, 0, 0);
        else
            emit(l, BK_CONNECT, BK_FLAG_NONE, 0, 0, 0);
        if (l->attempts > 0) emit(l, BK_DATA, BK_FLAG_NONE, CONNECT_PROBE_SEQ, 0, 0);
        if (l->attempts < 0xFFu) ++l->attempts;
    } else if (l->attempts < l->disconnect_tries) {
        send_disconnect(l);
        ++l->attempts;
    } else {
        /* A PC that already answered ignores further DISCONNECTs, so silence
           is all a lost answer leaves us. */
        closed(l, BK_EVENT_CLOSE_UNANSWERED);
        return;
    }
    /* A repeated CONNECT that reaches a PC already connected restarts its
       numbering without a word: one that overtook the answer to the one
       before would restart it after data flowed, so repeats wait for more
       than any round trip. */
    wait = recovery_wait(l, (unsigned)l->attempts - 1u);
    l->control_next =
        now + (l->state == BK_STATE_CONNECTING && wait < BK_MIN_CONNECT_RETRY_MS ? BK_MIN_CONNECT_RETRY_MS : wait);
}

static void send_recovery(bk_link* l, uint32_t now) {
    if (l->flagged == 0 || !reached(now, l->retx_deadline)) return;
    ++l->stats.gobacks;
    if (ON(l, EXT_IN_USE)) {
        /* The PC answers every DATA: its oldest, flagged, tells what is missing. */
        l->tx_flags &= (uint8_t)~TX_RTT;
        send_slot_flagged(l, 0, BK_FLAG_ACK_REQUEST);
        ++l->stats.retransmitted;
        if (l->tx_backoff < BACKOFF_LIMIT) ++l->tx_backoff;
        l->retx_deadline = now + recovery_wait(l, l->tx_backoff);
        return;
    }
    retransmit(l);
    /* Whatever was in flight before has long arrived: every RESEND from here
       on is drawn by these copies. */
    l->resends_since_goback = 0;
    l->stale_resends_left = 0;
    /* If the PC already has it all, it drops the copies silently; these make
       it talk: the next packet, or with none queued an empty one far ahead. */
    if (l->queued > l->in_flight) {
        if (l->in_flight >= l->window && sendable(l)) send_new(l, now, 1);
    } else {
        emit(l, BK_DATA, BK_FLAG_NONE, (uint16_t)(l->oldest_seq + PROBE_DISTANCE), 0, 0);
    }
    /* Unanswered: the next one waits twice as long, so a slow link is not flooded. */
    if (l->tx_backoff < BACKOFF_LIMIT) ++l->tx_backoff;
    l->retx_deadline = now + recovery_wait(l, l->tx_backoff);
}

void bk_tick(bk_link* l, uint32_t now) {
    uint32_t due;
    watch_clock(l, now, 0);
    if (l->state == BK_STATE_CONNECTING || l->state == BK_STATE_DISCONNECTING) {
        send_control_repeat(l, now);
    } else if (l->state == BK_STATE_CONNECTED) {
        if (holding(l)) repeat_answer(l, now);
        if (receive_probe_due(l, &due) && reached(now, due)) {
            if (l->rx_flags & BK_RX_REFUSED) {
                if (l->refused_asks < BACKOFF_LIMIT) ++l->refused_asks;
                ask_refused(l, now);
            } else {
                if (!(l->rx_flags & BK_RX_GAP) && l->idle_probes < 0xFFu) ++l->idle_probes;
                if (l->rx_backoff < BACKOFF_LIMIT) ++l->rx_backoff;
                ask_resend_as(l, now, 1);
            }
        }
        if ((l->tx_flags & TX_REPEAT_DUE) && reached(now, repeat_allowed_at(l))) go_back(l, now, l->served_seq, 1);
        send_recovery(l, now);
    }
    /* Whatever was due is served: the next late timer counts again. */
    l->clock_flags &= (uint8_t)~CLOCK_LATE;
    finish(l, now);
}

uint32_t bk_next_due(const bk_link* l, uint32_t now) {
    uint32_t due = 0, t;
    int any = 0;
    if (l->state == BK_STATE_CONNECTING || l->state == BK_STATE_DISCONNECTING) {
        due = l->control_next;
        any = 1;
    } else if (l->state == BK_STATE_CONNECTED) {
        if (holding(l)) {
            due = l->control_next;
            any = 1;
        }
        if (receive_probe_due(l, &t) && (!any || reached(due, t))) {
            due = t;
            any = 1;
        }
        if (l->flagged > 0 && (!any || reached(due, l->retx_deadline))) {
            due = l->retx_deadline;
            any = 1;
        }
        if ((l->tx_flags & TX_REPEAT_DUE) && (!any || reached(due, repeat_allowed_at(l)))) {
            due = repeat_allowed_at(l);
            any = 1;
        }
    }
    if (!any) return BK_NO_TIMER;
    return reached(now, due) ? 0u : due - now;
}

void bk_connect(bk_link* l, uint32_t now) {
    if (ON(l, EXT_ENABLED)) {
        next_tag(l);
        l->ext_flags = (uint8_t)((l->ext_flags & (EXT_ENABLED | EXT_CLOSED)) | EXT_SENT);
    }
    l->state = BK_STATE_CONNECTING;
    l->attempts = 0;
    l->control_next = now;
    send_control_repeat(l, now);
}

int bk_disconnect(bk_link* l, uint32_t now) {
    if (l->state != BK_STATE_CONNECTED) return -1;
    /* Tells the PC we hold everything up to here, in case our last ACK got lost. */
    if (l->rx_flags & BK_RX_ANY) ask_resend(l, now);
    send_disconnect(l);
    l->state = BK_STATE_DISCONNECTING;
    l->attempts = 1;
    l->control_at = now;
    l->control_next = now + l->rto;
    return 0;
}

void bk_receive_ready(bk_link* l, uint32_t now) {
    if (l->state == BK_STATE_CONNECTED && (l->rx_flags & BK_RX_REFUSED)) ask_refused(l, now);
}

void bk_set_probing(bk_link* l, unsigned mode) { l->probing = (uint8_t)mode; }
