/*
 * board-kit: the board's side of the PC program's UDP link, in portable C99.
 *
 * Sans-I/O, in the shape of KCP: the firmware hands in every datagram that
 * came from the PC (bk_input) with the time in milliseconds, calls bk_tick
 * when bk_next_due says so, and gets every datagram to send through its
 * output callback. Nothing is allocated, no OS or libc function is called and
 * nothing is global: a link is one struct the caller owns, and the memory for
 * the board's unacknowledged data is a buffer the caller provides.
 *
 * The wire format and the board's duties are in docs/protocol.md; how to port
 * it, size it and drive it is in docs/board-kit.md.
 */
#ifndef BOARD_KIT_H
#define BOARD_KIT_H

#include <stddef.h>
#include <stdint.h>

#include "bk_wire.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- wire */

/* The header, the types, the flags and the length limits: bk_wire.h. No
   datagram longer than BK_PC_MAX_DATAGRAM comes from the PC, so bk_input
   drops a longer one unread. */
#define BK_MAX_PC_DATAGRAM BK_PC_MAX_DATAGRAM
/* Window and queue together stay below half the number space, so "ahead"
   and "behind" stay unambiguous, also for a probe far ahead. */
#define BK_MAX_WINDOW 16384u
#define BK_MAX_QUEUE 16383u
/* The shortest wait before a CONNECT is repeated: a repeat that overtook the
   PC's answer would restart its numbering after data flowed. */
#define BK_MIN_CONNECT_RETRY_MS 1000u
/* The shortest recovery wait when the config gives none (rto_floor_ms 0): a
   LAN's round trip is well below a millisecond, and a PC's scheduling adds a
   few, so sooner would go back on packets that are only late. */
#define BK_RTO_FLOOR_MS 5u
/* The same on a connection that uses the extensions: a timer that runs out
   early there costs a packet or the holes, not a window. Two clock steps,
   so the wait is a millisecond at least. */
#define BK_EXT_RTO_FLOOR_MS 2u

/* With the extensions on (bk_config.extensions): the longest datagram the
   link takes from a PC that announced them, a jumbo frame's worth, and so
   the most payload it may put into one DATA toward a PC that announced as
   much. Toward a PC that announced nothing a DATA stays within
   BK_PC_MAX_RECEIVE (BK_MAX_PAYLOAD bytes of payload). */
#define BK_EXT_MAX_DATAGRAM 9000u
#define BK_EXT_MAX_PAYLOAD (BK_EXT_MAX_DATAGRAM - BK_HEADER_BYTES) /* 8996 */

/* ---------------------------------------------------------------- sizes */

/* One queued packet: its length and flag, then its payload. */
#define BK_SLOT_BYTES(max_payload) ((size_t)(max_payload) + 4u)
/* The send buffer: the window (packets in flight) and the queue behind it. */
#define BK_BUFFER_BYTES(window, queue, max_payload) (((size_t)(window) + (size_t)(queue)) * BK_SLOT_BYTES(max_payload))

/* With the extensions on, each queued packet also keeps when it last went
   out, so the send buffer is BK_EXT_BUFFER_BYTES instead. */
#define BK_EXT_SLOT_BYTES(max_payload) ((size_t)(max_payload) + 8u)
#define BK_EXT_BUFFER_BYTES(window, queue, max_payload) \
    (((size_t)(window) + (size_t)(queue)) * BK_EXT_SLOT_BYTES(max_payload))
/* The keep buffer: `keep` DATA past a hole, each up to receive_bytes
   (header included, at most BK_EXT_MAX_DATAGRAM), and room to build the
   RESEND's list of what it holds. */
#define BK_KEEP_BYTES(keep, receive_bytes) ((size_t)(keep) * (size_t)(receive_bytes) + 2u + ((size_t)(keep) + 7u) / 8u)

/* bk_next_due: nothing is scheduled, only a datagram can wake the link. */
#define BK_NO_TIMER 0xFFFFFFFFu

/* ---------------------------------------------------------------- callbacks */

/* Sends one datagram to the PC: `head` (4 bytes in reliable mode, none in
   plain mode) followed by `body`. Both are valid only during the call.
   `context` is the config's output_context (the adapter's state). */
typedef void (*bk_output_fn)(void* context, const uint8_t* head, size_t head_len, const uint8_t* body, size_t body_len);

/* Takes payload bytes received in order. Return nonzero when taken; zero
   refuses them (no room): the link does not acknowledge the packet, drops
   what follows it without asking for it (a RESEND would only bring the PC's
   window back into the full application) and gets it again from the PC
   later: at once when you call bk_receive_ready, else when its timer asks,
   the recovery wait (see probe_ms) after the refusal and twice as long after
   each ask refused again (up to 16 probe intervals). `context` is the config's app_context, as for
   bk_event_fn. A negative return takes the bytes without storing them
   (acknowledged, but with the extensions in use the end of the file reports
   them missing). */
typedef int (*bk_deliver_fn)(void* context, const uint8_t* data, size_t len);

enum {
    BK_EVENT_CONNECTED = 1,        /* either side opened the connection (numbers start at 0) */
    BK_EVENT_PC_DISCONNECTED = 2,  /* the PC closed it */
    BK_EVENT_CLOSED = 4,           /* our DISCONNECT was answered */
    BK_EVENT_CLOSE_UNANSWERED = 8, /* our DISCONNECT went unanswered: the PC may have closed already */
    /* The PC's file ended here (only with the extensions in use):
       bk_file_end tells how many bytes deliver stored of it. */
    BK_EVENT_FILE_END = 16
};
typedef void (*bk_event_fn)(void* context, unsigned event);

/* ---------------------------------------------------------------- reliable mode */

typedef struct bk_config {
    bk_output_fn output;   /* required */
    void* output_context;  /* passed to output: the adapter (a bk_lwip, a bk_posix, your driver's) */
    bk_deliver_fn deliver; /* may be NULL: received data is acknowledged and dropped */
    bk_event_fn event;     /* may be NULL */
    void* app_context;     /* passed to deliver and event: your application's state */
    /* At least BK_BUFFER_BYTES(window, queue, max_payload) bytes, its size in
       buffer_bytes (sizeof a static array); NULL and 0 with window 0 for a
       board that only receives. A shorter buffer is refused. */
    uint8_t* buffer;
    size_t buffer_bytes;
    /* The most bytes of one datagram your receive path holds, header
       included: the size of the buffer your driver receives into (lwIP's
       adapter holds whole datagrams: give BK_MAX_PC_DATAGRAM). At least
       BK_HEADER_BYTES; more than BK_MAX_PC_DATAGRAM counts as that. bk_input
       drops a longer datagram unread. */
    size_t receive_bytes;
    uint16_t window; /* 0 to BK_MAX_WINDOW packets in flight (sent, unacknowledged) */
    /* Packets that may wait behind a full window, 0 to BK_MAX_QUEUE. When an
       ACK is overdue with the window full, the board goes back and sends one of
       them ahead, which the PC must answer; with none left it sends an empty
       probe instead. 4 keeps check-board's exchange on new data. */
    uint16_t queue;
    uint16_t max_payload; /* 1 to BK_MAX_PAYLOAD bytes per DATA packet (BK_EXT_MAX_PAYLOAD with extensions) */
    uint16_t block;       /* flag every block-th packet for an ACK; 0: only as below */
    /* The longest recovery wait, e.g. 200, and the wait until the link has
       timed a round trip: from then on it waits the measured round trip and
       its variance (as TCP does), doubled while it repeats itself unanswered,
       never longer than this. */
    uint16_t probe_ms;
    uint8_t disconnect_tries; /* DISCONNECTs sent before giving up, e.g. 5 */
    uint8_t idle_probes;      /* RESEND probes after the PC's last DATA when not expecting more, e.g. 3 */
    /* The shortest recovery wait; 0: BK_RTO_FLOOR_MS (BK_EXT_RTO_FLOOR_MS
       on a connection that uses the extensions). At most probe_ms. */
    uint16_t rto_floor_ms;

    /* The extensions (docs/protocol.md, "Optional: extensions"), used only
       with a PC that announces them too. 0 announces nothing: the link
       sends exactly the protocol's datagrams and ignores the fields below.
       Nonzero: its CONNECTs and answers carry the announcement; then the
       send buffer is BK_EXT_BUFFER_BYTES, receive_bytes may reach
       BK_EXT_MAX_DATAGRAM and max_payload BK_EXT_MAX_PAYLOAD (toward a PC
       that announced less, DATA stays within what it announced, or 1499
       bytes: see bk_payload_limit). */
    uint8_t extensions;
    /* Where the connection tags start (a random number at power-up is
       best); each connection takes the next one, skipping 0. */
    uint32_t tag_seed;
    /* DATA past a hole kept for when the hole fills: `keep` packets in
       keep_buffer of at least BK_KEEP_BYTES(keep, receive_bytes) bytes
       (keep_bytes). 0 and NULL keep none (the PC then goes back as without
       the extensions). At most BK_MAX_WINDOW. */
    uint16_t keep;
    uint8_t* keep_buffer;
    size_t keep_bytes;
} bk_config;

/* How long the board asks for more when the PC's data goes quiet. */
enum {
    BK_PROBE_AFTER_DATA = 0, /* config.idle_probes times after the last DATA (default) */
    BK_PROBE_UNTIL_CLOSED,   /* after any DATA, for as long as the connection lasts */
    BK_PROBE_EXPECTING       /* always: a transfer to the board is under way */
};

/* What the link did, for a debug console; counts only go up. The last five
   say what a port got wrong: all stay 0 on a board that is driven right. */
typedef struct bk_stats {
    uint32_t resend_asked;  /* RESENDs sent */
    uint32_t resend_served; /* the PC's RESENDs that made the board go back */
    uint32_t repeat_serves; /* of those, served again at once: the resent packet was lost too */
    uint32_t gobacks;       /* go-backs because an ACK did not come in time */
    uint32_t retransmitted; /* DATA packets sent again */
    uint32_t acks_sent;
    uint32_t duplicates; /* DATA behind the expected number, dropped */
    uint32_t refused;    /* in-order DATA that deliver refused (no room) */
    /* Datagrams shorter than the 4-byte header, dropped. */
    uint32_t too_short;
    /* Datagrams longer than receive_bytes (or than the PC sends), dropped
       unread: a receive path that holds less than the PC sends (the PC never
       learns why its DATA goes unanswered), or a driver that passed a bad length. */
    uint32_t too_long;
    /* Calls to bk_input or bk_tick whose time was earlier than the call
       before: two clocks mixed, or a counter that counts down or wraps short
       of 2^32 (a raw timer register instead of a millisecond count). */
    uint32_t clock_backwards;
    /* Runs of BK_CLOCK_STALL_DATAGRAMS datagrams in a row handed in at one
       and the same time: the clock does not run (or counts seconds). */
    uint32_t clock_stalls;
    /* Times bk_input or bk_tick found a timer more than probe_ms past due
       (once until the next bk_tick): bk_tick is not called when bk_next_due
       says, so recoveries come late or never. */
    uint32_t ticks_overdue;
    /* Round trips timed: answers to a datagram sent once (Karn's rule). */
    uint32_t rtt_samples;
} bk_stats;

/* No link takes this many datagrams within one millisecond (a gigabit link
   carries about 1,500 of the shortest), so a clock that stands still for
   them is not running. */
#define BK_CLOCK_STALL_DATAGRAMS 4096u

enum { BK_STATE_IDLE, BK_STATE_CONNECTING, BK_STATE_CONNECTED, BK_STATE_DISCONNECTING };

/* Bits of bk_link.rx_flags. */
#define BK_RX_GAP 1u      /* a hole is open: RESEND sent, the missing packet not yet here */
#define BK_RX_PROGRESS 2u /* in-order DATA arrived since our last RESEND */
#define BK_RX_ANY 4u      /* DATA arrived in this connection */
#define BK_RX_GOBACK 8u   /* since our last RESEND, copies of what arrived past the hole came in order */
#define BK_RX_REFUSED 16u /* deliver refused the expected packet, and no RESEND asked for it since */
#define BK_RX_TIMED 32u   /* our last RESEND went once for its number: its answer times a round trip */

/* All state of one link. The fields are private: use the functions below. */
typedef struct bk_link {
    bk_output_fn output;
    void* output_context;
    bk_deliver_fn deliver;
    bk_event_fn event;
    void* app_context;
    uint8_t* buffer;
    uint16_t window, capacity, slot_bytes, max_payload, block, probe_ms; /* capacity: window + queue */
    uint16_t receive_limit;
    uint8_t disconnect_tries, idle_probe_limit;

    /* The clock as bk_input and bk_tick saw it, for the stats' checks. */
    uint16_t same_time_run;
    uint8_t clock_flags;
    uint32_t last_now;

    uint8_t state, probing, attempts, pending_events;
    uint32_t control_next; /* next CONNECT or DISCONNECT repeat */

    /* Receiving from the PC. */
    uint16_t rx_expected;
    uint16_t gap_end;        /* highest number seen past the hole */
    uint16_t last_past_hole; /* the latest number seen past the hole */
    uint16_t resent_from;    /* the number our last RESEND named */
    uint8_t rx_flags, idle_probes;
    uint8_t refused_asks; /* the timer's asks since deliver last took data: the backoff */
    uint8_t quiet_run;    /* DATA past the hole left unanswered since our last RESEND */
    uint32_t last_progress, last_resend, last_data;

    /* Sending to the PC: `queued` packets from slot `head` on, the first
       `in_flight` of them sent and numbered from `oldest_seq`. */
    uint16_t head, queued, in_flight, oldest_seq, flagged, block_count;
    uint8_t tx_flags;
    uint16_t served_seq, counted_seq;
    uint16_t resends_since_goback, stale_resends_left;
    uint16_t goback_answer_ms; /* round trip: from a go-back to the PC's first answer past it */
    uint32_t retx_deadline, last_served_at;

    /* The round-trip estimate: 8 x the smoothed round trip and 4 x its
       variance in ms, the wait they give (rto, between the floor and
       probe_ms; rto_floor is the config's, 0 for the default), and the
       doublings while a timer repeats itself unanswered. */
    uint32_t srtt8, rttvar4;
    uint16_t rto, rto_floor, timed_seq;
    uint8_t tx_backoff, rx_backoff;
    uint32_t timed_at, control_at; /* when the timed DATA and the last CONNECT or DISCONNECT went */

    /* The extensions: our tag (the counter) and the PC's, the pair of the
       connection closed last, what we answered, the PC's longest datagram,
       the keep ring (slot of the number after the one expected), the send
       order of the board's DATA, and the bytes stored for the end report. */
    uint8_t ext_flags, report_status, slot_head;
    uint8_t answer_waits; /* after a restart on a copy: waits left for the PC's accept, DATA held */
    uint16_t keep, keep_base, peer_max, answered_seq;
    uint16_t peer_keep; /* DATA the PC keeps past a hole: a list says nothing past it */
    uint8_t* keep_buffer;
    uint32_t tag, peer_tag, closed_tag, closed_peer, tx_stamp;
    uint64_t stored, report_bytes;

    bk_stats stats;
} bk_link;

/* bk_init's results: which part of the config cannot work. */
#define BK_INIT_OK 0
#define BK_INIT_NO_OUTPUT (-1)    /* output is NULL */
#define BK_INIT_BAD_SIZES (-2)    /* window, queue, max_payload, probe_ms or receive_bytes out of range */
#define BK_INIT_SHORT_BUFFER (-3) /* buffer NULL or buffer_bytes below BK_BUFFER_BYTES(window, queue, max_payload) */

/* Call once, first: sets the link up, not connected. Returns BK_INIT_OK or
   one of the failures above; a link whose init failed must not be used. */
int bk_init(bk_link* link, const bk_config* config);

/* Call with every datagram from the PC (check its source address first).
   `len` is the datagram's length as it came (the UDP length less 8), not
   what your buffer kept of it: a datagram longer than receive_bytes is
   dropped unread and counted in too_long, never delivered cut short (the PC
   would take the ACK of a cut DATA for the whole). `datagram` holds `len`
   bytes when len <= receive_bytes. */
void bk_input(bk_link* link, uint32_t now_ms, const uint8_t* datagram, size_t len);

/* Call when bk_next_due says so, or more often: repeats, probes, go-backs. */
void bk_tick(bk_link* link, uint32_t now_ms);

/* Milliseconds until bk_tick has work (0: now), or BK_NO_TIMER. */
uint32_t bk_next_due(const bk_link* link, uint32_t now_ms);

/* Opens the connection from the board: CONNECT now and again until the PC
   answers, after the recovery wait doubled per try, at least
   BK_MIN_CONNECT_RETRY_MS apart. */
void bk_connect(bk_link* link, uint32_t now_ms);

/* Closes it: tells the PC everything arrived, then DISCONNECT, repeated until
   answered (BK_EVENT_CLOSED) or given up (BK_EVENT_CLOSE_UNANSWERED).
   Returns -1 when not connected. */
int bk_disconnect(bk_link* link, uint32_t now_ms);

/* Bytes that bk_send takes now: free packets times bk_payload_limit. */
size_t bk_send_room(const bk_link* link);

/* Queues `len` bytes as DATA packets of up to bk_payload_limit bytes and sends
   what the window allows (the rest goes when ACKs free it; what the PC has
   not acknowledged goes again after a reconnection). BK_PUSH asks for an ACK on the last packet: set it when you
   stop sending for now. Returns the bytes taken, whole packets only. */
#define BK_PUSH 1u
size_t bk_send(bk_link* link, uint32_t now_ms, const uint8_t* data, size_t len, unsigned flags);

/* Call when the application has room again after its deliver refused
   data (a flash write finished, a buffer drained): the link asks the PC at
   once for the refused packet, so the transfer resumes within a round trip
   instead of at the timer's next ask. Does nothing when nothing was refused
   since the link last asked. Call it once per refusal, when room came back:
   each call while the application would still refuse brings the PC's whole
   window again. */
void bk_receive_ready(bk_link* link, uint32_t now_ms);

/* One of BK_PROBE_*; see there. */
void bk_set_probing(bk_link* link, unsigned mode);

/* One of BK_STATE_*. */
static inline unsigned bk_state(const bk_link* link) { return link->state; }
/* The number of the next DATA the board expects from the PC. */
static inline uint16_t bk_expected_seq(const bk_link* link) { return link->rx_expected; }
/* Nonzero while a hole in the PC's data is open (a RESEND was sent for it). */
static inline int bk_gap_open(const bk_link* link) { return (link->rx_flags & BK_RX_GAP) != 0; }
/* Nonzero while deliver's refusal waits for bk_receive_ready or the timer. */
static inline int bk_receive_refused(const bk_link* link) { return (link->rx_flags & BK_RX_REFUSED) != 0; }
/* Nonzero while the connection uses the extensions (both ends announced them). */
static inline int bk_extensions_in_use(const bk_link* link) { return (link->ext_flags & 4u) != 0; }
/* The most payload bytes one DATA carries now: max_payload, or less toward
   a PC that takes shorter datagrams (1495 toward one that announced nothing). */
uint16_t bk_payload_limit(const bk_link* link);
/* After BK_EVENT_FILE_END: the payload bytes deliver stored of that file,
   and in *short_write (if not NULL) nonzero when some were taken but not stored. */
static inline uint64_t bk_file_end(const bk_link* link, int* short_write) {
    if (short_write) *short_write = link->report_status != 0;
    return link->report_bytes;
}
/* Packets sent and not yet acknowledged. */
static inline uint16_t bk_unacked(const bk_link* link) { return link->in_flight; }
/* Packets taken by bk_send and not yet acknowledged, sent or waiting for the window. */
static inline uint16_t bk_queued(const bk_link* link) { return link->queued; }
static inline const bk_stats* bk_link_stats(const bk_link* link) { return &link->stats; }

/* ---------------------------------------------------------------- plain mode */

/* Raw datagrams, no header: every datagram is delivered, sends are paced. */
typedef struct bk_plain {
    bk_output_fn output;
    void* output_context;
    bk_deliver_fn deliver;
    void* app_context;
    uint16_t pause_ms;
    uint8_t paused;
    uint32_t next_send;
} bk_plain;

/* `pause_ms` is the time to wait after each datagram sent (0: none);
   output gets output_context, deliver gets app_context. */
void bk_plain_init(bk_plain* plain, bk_output_fn output, void* output_context, bk_deliver_fn deliver, void* app_context,
                   uint16_t pause_ms);

/* Call with every datagram from the PC; it is delivered as `len` bytes, so
   hand in only datagrams your buffer held whole (the plain mode has no
   header to check a length against). */
void bk_plain_input(bk_plain* plain, const uint8_t* datagram, size_t len);

/* Sends up to BK_MAX_PLAIN_DATAGRAM bytes as one datagram unless the pause
   after the previous one still runs. Returns the bytes sent (0: wait). */
size_t bk_plain_send(bk_plain* plain, uint32_t now_ms, const uint8_t* data, size_t len);

/* Milliseconds until bk_plain_send sends again (0: now). */
uint32_t bk_plain_next_due(const bk_plain* plain, uint32_t now_ms);

#ifdef __cplusplus
}
#endif

#endif /* BOARD_KIT_H */
