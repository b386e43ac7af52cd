/*
 * The announced extensions' bytes (docs/protocol.md, "Optional: extensions"):
 * the 24-byte block after a CONNECT's or DISCONNECT's header, the selective
 * list after a RESEND's and the end report after an ACK's. Encoded and read
 * byte by byte, here only, for the board kit and the PC program alike. C99,
 * and valid C++; nothing but these inline functions.
 */
#ifndef BK_EXT_H
#define BK_EXT_H

#include <stddef.h>
#include <stdint.h>

#include "bk_wire.h"

#define BK_EXT_MAGIC0 0x46u
#define BK_EXT_MAGIC1 0x4Bu
#define BK_EXT_VERSION 1u
#define BK_EXT_BLOCK_BYTES 24u /* after the header: a CONNECT or DISCONNECT of 28 bytes */

#define BK_EXT_REQUEST 1u
#define BK_EXT_ANSWER 2u
#define BK_EXT_ACCEPT 3u

/* DATA flag in a connection that uses the extensions: ACK requested, the file ends here. */
#define BK_FLAG_LAST 3u

/* The board's DATA in a connection that uses the extensions carry its tag's
   mark in the flag byte's high four bits (8 to 15, never 0), so the PC tells
   them from a late copy of an earlier connection's; the low four are the flag. */
#define BK_EXT_MARK_SHIFT 4u
#define BK_EXT_FLAG_BITS 0x0Fu
static inline uint8_t bk_ext_mark(uint32_t tag) { return (uint8_t)(8u | (tag & 7u)); }
static inline uint8_t bk_ext_marked_flag(unsigned flag, uint32_t tag) {
    return (uint8_t)((flag & BK_EXT_FLAG_BITS) | ((unsigned)bk_ext_mark(tag) << BK_EXT_MARK_SHIFT));
}

/* RESEND: what the receiver holds past the hole. */
#define BK_EXT_SELECTIVE 1u
#define BK_EXT_SELECTIVE_TIMER 1u /* its bits: the receiver's timer asks */
#define BK_EXT_SELECTIVE_HEAD 2u  /* kind and bits, then the list */
/* A receiver past a hole answers at least every this many DATA that only
   continue the run it has seen (the next number, flag 0): the lists between
   would tell the sender nothing the next one does not. */
#define BK_EXT_QUIET_RUN 8u
/* ACK (and RESEND) after a flag-3 DATA: what the board stored. */
#define BK_EXT_REPORT 2u
#define BK_EXT_REPORT_BYTES 10u /* kind, status, 8 bytes of count */
#define BK_EXT_REPORT_ALL 0u
#define BK_EXT_REPORT_SHORT 1u

typedef struct bk_ext_block {
    uint8_t version;
    uint8_t role;
    uint32_t tag;
    uint32_t peer_tag;
    uint16_t answered;
    uint16_t max_datagram;
    uint16_t keep;
} bk_ext_block;

static inline void bk_ext_put16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
static inline void bk_ext_put32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}
static inline uint16_t bk_ext_get16(const uint8_t* p) { return (uint16_t)((p[0] << 8) | p[1]); }
static inline uint32_t bk_ext_get32(const uint8_t* p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

/* Writes the block's BK_EXT_BLOCK_BYTES bytes at out (right after a header). */
static inline void bk_ext_encode_block(uint8_t* out, const bk_ext_block* b) {
    out[0] = BK_EXT_MAGIC0;
    out[1] = BK_EXT_MAGIC1;
    out[2] = BK_EXT_VERSION;
    out[3] = b->role;
    bk_ext_put32(out + 4, b->tag);
    bk_ext_put32(out + 8, b->peer_tag);
    bk_ext_put16(out + 12, b->answered);
    bk_ext_put16(out + 14, b->max_datagram);
    bk_ext_put16(out + 16, b->keep);
    out[18] = 0;
    out[19] = 0;
    out[20] = 0;
    out[21] = 0;
    out[22] = 0;
    out[23] = 0;
}

/* Reads the block of a whole CONNECT or DISCONNECT datagram (header
   included); 1 when it carries one (magic, version 1 or more, a known role,
   a tag other than 0), else 0 and *b untouched. */
static inline int bk_ext_decode_block(const uint8_t* datagram, size_t len, bk_ext_block* b) {
    const uint8_t* p = datagram + BK_HEADER_BYTES;
    if (len < BK_HEADER_BYTES + BK_EXT_BLOCK_BYTES) return 0;
    if (p[0] != BK_EXT_MAGIC0 || p[1] != BK_EXT_MAGIC1 || p[2] < BK_EXT_VERSION) return 0;
    if (p[3] < BK_EXT_REQUEST || p[3] > BK_EXT_ACCEPT || bk_ext_get32(p + 4) == 0) return 0;
    b->version = p[2];
    b->role = p[3];
    b->tag = bk_ext_get32(p + 4);
    b->peer_tag = bk_ext_get32(p + 8);
    b->answered = bk_ext_get16(p + 12);
    b->max_datagram = bk_ext_get16(p + 14);
    b->keep = bk_ext_get16(p + 16);
    return 1;
}

/* Serial order of the board's tags: nonzero when a is ahead of b. */
static inline int bk_ext_tag_ahead(uint32_t a, uint32_t b) { return a != b && (uint32_t)(a - b) < 0x80000000u; }

/* The end report's bytes at out (right after an ACK's or RESEND's header). */
static inline void bk_ext_encode_report(uint8_t* out, uint8_t status, uint64_t stored) {
    out[0] = BK_EXT_REPORT;
    out[1] = status;
    /* In halves: a 64-bit shift by a variable is a C library call on a 32-bit board. */
    bk_ext_put32(out + 2, (uint32_t)(stored >> 32));
    bk_ext_put32(out + 6, (uint32_t)stored);
}

/* Reads an end report after the header of an ACK or RESEND; 1 when there is one. */
static inline int bk_ext_decode_report(const uint8_t* datagram, size_t len, uint8_t* status, uint64_t* stored) {
    const uint8_t* p = datagram + BK_HEADER_BYTES;
    uint64_t v = 0;
    int i;
    if (len < BK_HEADER_BYTES + BK_EXT_REPORT_BYTES || p[0] != BK_EXT_REPORT) return 0;
    for (i = 0; i < 8; ++i) v = (v << 8) | p[2 + i];
    *status = p[1];
    *stored = v;
    return 1;
}

/* The selective list after a RESEND's header: its bits and the list's bytes
   (bit i of the list: DATA n + 1 + i is held); 1 when there is one. */
static inline int bk_ext_decode_selective(const uint8_t* datagram, size_t len, uint8_t* bits, const uint8_t** list,
                                          size_t* list_bytes) {
    const uint8_t* p = datagram + BK_HEADER_BYTES;
    if (len < BK_HEADER_BYTES + BK_EXT_SELECTIVE_HEAD || p[0] != BK_EXT_SELECTIVE) return 0;
    *bits = p[1];
    *list = p + BK_EXT_SELECTIVE_HEAD;
    *list_bytes = len - BK_HEADER_BYTES - BK_EXT_SELECTIVE_HEAD;
    return 1;
}

/* The selective list's head at out (right after a RESEND's header): its kind
   and bits; the list's bytes follow, cleared by the caller and marked with
   bk_ext_list_mark. */
static inline void bk_ext_encode_selective_head(uint8_t* out, uint8_t bits) {
    out[0] = BK_EXT_SELECTIVE;
    out[1] = bits;
}

/* Marks DATA n + 1 + i held in the list. */
static inline void bk_ext_list_mark(uint8_t* list, size_t i) { list[i / 8u] |= (uint8_t)(0x80u >> (i % 8u)); }

/* Whether the list marks DATA n + 1 + i held. */
static inline int bk_ext_list_holds(const uint8_t* list, size_t list_bytes, size_t i) {
    return i / 8u < list_bytes && (list[i / 8u] >> (7u - i % 8u)) & 1u;
}

#endif /* BK_EXT_H */
