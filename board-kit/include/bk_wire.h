/*
 * The reliable mode's wire as numbers: the header's size, the packet types,
 * the flags and the length limits. This is the one place they are written:
 * the board kit, the PC program, board-sim and check-board all include it,
 * and a test compares the Wireshark dissector's tables with it. C99, and
 * valid C++. The byte map and the rules are in docs/protocol.md.
 */
#ifndef BK_WIRE_H
#define BK_WIRE_H

/* type (1 byte), flag (1 byte), sequence number (2 bytes, big-endian) */
#define BK_HEADER_BYTES 4u

/* The PC builds a datagram, header and payload, in a buffer this long, so
   it sends at most this many bytes... */
#define BK_PC_MAX_DATAGRAM 1500u
#define BK_PC_MAX_PAYLOAD (BK_PC_MAX_DATAGRAM - BK_HEADER_BYTES) /* 1496 */
/* ...and reads at most this many of a datagram, header included: longer
   ones are skipped, never taken cut short. */
#define BK_PC_MAX_RECEIVE 1499u
/* So the most a board may put into one DATA, and into one plain datagram. */
#define BK_MAX_PAYLOAD (BK_PC_MAX_RECEIVE - BK_HEADER_BYTES) /* 1495 */
#define BK_MAX_PLAIN_DATAGRAM BK_PC_MAX_RECEIVE

#define BK_CONNECT 0xAAu
#define BK_ACK 0xBBu
#define BK_DATA 0xCCu
#define BK_DISCONNECT 0xDDu
#define BK_RESEND 0xEEu

#define BK_FLAG_NONE 0u
#define BK_FLAG_ACK_REQUEST 1u /* DATA: answer with ACK */
#define BK_FLAG_PC_CONTROL 2u  /* the PC's answers and its DISCONNECT */

/* Numbers are compared over half the 16-bit space: 1 to 32767 ahead lie
   ahead, the rest behind, so 65535 -> 0 is one step. */
#define BK_SEQ_HALF_SPACE 0x8000u

/* The UDP port both sides use unless configured otherwise. */
#define BK_DEFAULT_PORT 32222u

#endif /* BK_WIRE_H */
