// The board's side of the link in logic: plain mode (datagrams straight
// through) and the reliable mode of docs/protocol.md (CONNECT/DISCONNECT,
// ACK/RESEND, the board's own DATA in a window with go-back, and the board's
// timers). UDP payloads come and go as 8-bit AXI-Stream; so do the
// application's bytes. One clock, synchronous active-high reset.
//
// Where the rules differ from the board kit's, hdl/README.md says so.
`default_nettype none
module fk_link #(
    parameter MAX_PAYLOAD = 1472,   // DATA payload toward the PC, 1..1495; up to 8996 on jumbo frames
    parameter MAX_RX_PAYLOAD = 2048, // longest payload taken from the PC, 1..9000; longer is dropped
    parameter WINDOW = 16,          // retransmit slots, a power of two
    parameter TIMER_BITS = 24,      // width of the tick counters
    parameter CNT_BITS = 32,        // width of the status counters
    parameter IDLE_PROBES = 3,      // probes after the last DATA when not expecting more
    parameter DISCONNECT_TRIES = 5, // DISCONNECTs sent before giving up
    parameter CLK_HZ = 125000000    // for the documentation's arithmetic only
) (
    input wire clk,
    input wire rst,

    // Configuration: tie to constants in a design, the harness drives them.
    input wire                  cfg_reliable,       // 1: reliable mode, 0: plain
    input wire [15:0]           cfg_length,         // payload bytes per DATA, 1..MAX_PAYLOAD
    input wire [15:0]           cfg_window,         // packets in flight, 1..WINDOW
    input wire [15:0]           cfg_block,          // flag every n-th new DATA, 0: none
    input wire [TIMER_BITS-1:0] cfg_timer,          // probe interval in ticks
    input wire [TIMER_BITS-1:0] cfg_connect_retry,  // CONNECT repeat in ticks
    input wire [1:0]            cfg_probe,          // 0 after data (limited), 1 until closed, 2 expecting
    input wire                  tick,               // timer strobe (1 for a timer in cycles)
    input wire                  connect_req,        // pulse: open the connection
    input wire                  disconnect_req,     // pulse: close it

    // UDP payloads from the stack; tuser on the last beat: bad frame, drop it.
    input  wire [7:0] s_udp_tdata,
    input  wire       s_udp_tvalid,
    output wire       s_udp_tready,
    input  wire       s_udp_tlast,
    input  wire       s_udp_tuser,
    // UDP payloads to the stack (to the PC's address and port).
    output reg  [7:0] m_udp_tdata,
    output reg        m_udp_tvalid,
    input  wire       m_udp_tready,
    output reg        m_udp_tlast,

    // In-order bytes from the PC; tlast ends each DATA's (datagram's) payload.
    output reg  [7:0] m_app_tdata,
    output reg        m_app_tvalid,
    input  wire       m_app_tready,
    output reg        m_app_tlast,
    // Bytes to send; tlast pushes: ends the packet and asks for an ACK.
    input  wire [7:0] s_app_tdata,
    input  wire       s_app_tvalid,
    output wire       s_app_tready,
    input  wire       s_app_tlast,

    // Status.
    output wire [1:0]          st_state,       // 0 idle, 1 connecting, 2 connected, 3 disconnecting
    output wire                st_tx_empty,    // everything handed in was sent and acknowledged
    output reg                 st_close_unanswered,
    output wire [15:0]         st_rx_expected,
    output reg  [CNT_BITS-1:0] cnt_data_sent,
    output reg  [CNT_BITS-1:0] cnt_data_resent,
    output reg  [CNT_BITS-1:0] cnt_gobacks,        // go-backs on the board's own timer
    output reg  [CNT_BITS-1:0] cnt_resend_served,  // go-backs for the PC's RESEND
    output reg  [CNT_BITS-1:0] cnt_resend_asked,
    output reg  [CNT_BITS-1:0] cnt_duplicates,
    output reg  [CNT_BITS-1:0] cnt_acks_sent
);
    localparam SW = (WINDOW > 1) ? $clog2(WINDOW) : 1;  // slot index bits
    localparam PB = (MAX_PAYLOAD > 1) ? $clog2(MAX_PAYLOAD) : 1;         // byte index bits in a slot
    localparam RB = (MAX_RX_PAYLOAD > 1) ? $clog2(MAX_RX_PAYLOAD) : 1;   // byte index bits in a receive half
    localparam [31:0] MAXR32 = MAX_RX_PAYLOAD;
    localparam [15:0] MAXR = MAXR32[15:0];
    // Counts of packets in flight never exceed WINDOW: they need SW + 1 bits, one more for headroom.
    localparam NW = SW + 2;

    localparam [7:0] T_CONNECT = 8'hAA, T_ACK = 8'hBB, T_DATA = 8'hCC, T_DISCONNECT = 8'hDD, T_RESEND = 8'hEE;
    localparam [1:0] S_IDLE = 2'd0, S_CONNECTING = 2'd1, S_CONNECTED = 2'd2, S_DISCONNECTING = 2'd3;
    localparam [15:0] CONNECT_PROBE_SEQ = 16'h4000, PROBE_DISTANCE = 16'h7FFF;

    // Parameters out of range stop the build rather than make a broken core.
    generate
        if (WINDOW < 1 || (WINDOW & (WINDOW - 1)) != 0 || MAX_PAYLOAD < 1 || MAX_PAYLOAD > 8996 ||
            MAX_RX_PAYLOAD < 1 || MAX_RX_PAYLOAD > 9000 || CLK_HZ < 1 || TIMER_BITS < 9) begin : bad_parameters
            initial $fatal(1, "fk_link: WINDOW a power of two, MAX_PAYLOAD 1..8996, MAX_RX_PAYLOAD 1..9000,",
                           " CLK_HZ > 0, TIMER_BITS >= 9");
        end
    endgenerate

    reg [1:0] state;
    assign st_state = state;
    wire connected = state == S_CONNECTED;

    // ------------------------------------------------------------ receive side
    // A datagram is written whole into one half of the receive RAM and judged
    // at its last beat; the other half may still be delivering the previous one.
    localparam [1:0] R_TAKE = 2'd0, R_PROC = 2'd1;
    reg [1:0]    r_state;
    reg [15:0]   r_count;       // bytes of this datagram so far
    reg          r_oversize;
    reg          r_bad;
    reg [7:0]    r_type, r_flag;
    reg [15:0]   r_seq;
    reg          r_half;        // the half being written
    assign s_udp_tready = r_state == R_TAKE;
    wire         r_beat = s_udp_tvalid && s_udp_tready;
    wire [15:0]  r_index = cfg_reliable ? r_count - 16'd4 : r_count;
    wire         r_payload = !cfg_reliable || r_count >= 16'd4;
    wire [15:0]  r_len = cfg_reliable ? (r_count >= 16'd4 ? r_count - 16'd4 : 16'd0) : r_count;

    fk_sdp_ram #(.AW(RB + 1), .DW(8)) rx_ram (
        .clk(clk),
        .we(r_beat && r_payload && r_index < MAXR),
        .waddr({r_half, r_index[RB-1:0]}),
        .wdata(s_udp_tdata),
        .raddr({d_half, d_raddr}),
        .rdata(d_q)
    );

    // Delivery of one accepted payload to the application.
    localparam [1:0] D_IDLE = 2'd0, D_PRIME = 2'd1, D_RUN = 2'd2;
    reg  [1:0]    d_state;
    reg           d_half;
    reg  [RB-1:0] d_ptr;
    reg  [RB:0]   d_len;
    wire [7:0]    d_q;
    wire          d_load = d_state == D_RUN && (!m_app_tvalid || m_app_tready);
    wire [RB-1:0] d_raddr = d_state == D_PRIME ? {RB{1'b0}} : (d_load ? d_ptr + 1'b1 : d_ptr);
    wire          d_free = d_state == D_IDLE;

    // Receive state of the reliable mode.
    reg [15:0] rx_expected;
    assign st_rx_expected = rx_expected;
    reg        rx_gap, rx_progress, rx_any, rx_goback;
    reg [15:0] gap_end, last_past_hole, resent_from;
    reg [7:0]  idle_probes;
    // Ticks since the receive side last moved; while connecting or
    // disconnecting (no receive side then), since the last request went out.
    reg [TIMER_BITS-1:0] rx_age;

    // ------------------------------------------------------------ send side
    // Packets live in slot (seq + slot_base) mod WINDOW; sequence numbers
    // oldest <= send <= hi <= tail: acknowledged below oldest, sent at least
    // once below hi, complete in the buffer below tail, next to emit at send.
    reg [15:0]   oldest_seq, hi_seq, tail_seq, send_seq;
    reg [SW-1:0] slot_base;
    reg [PB:0]   slot_len[0:WINDOW-1];
    reg [WINDOW-1:0] slot_push, slot_flag;
    reg [15:0]   block_count;
    reg          force_one;
    reg [TIMER_BITS-1:0] tx_age;
    wire [NW-1:0] in_flight = hi_seq[NW-1:0] - oldest_seq[NW-1:0];
    wire [NW-1:0] queued = tail_seq[NW-1:0] - oldest_seq[NW-1:0];

    // Serving the PC's RESENDs: once per go-back, counting the stale ones.
    reg          served, counted, timed, repeat_due;
    reg [15:0]   served_seq, counted_seq;
    reg [NW-1:0] resends_since, stale_left;
    reg [TIMER_BITS-1:0] serve_age, answer_age;

    // The packer fills the slot at tail from the application's stream.
    reg  [PB:0]   pk_ptr;
    wire [SW-1:0] pk_slot = tail_seq[SW-1:0] + slot_base;
    localparam [31:0] MAXP32 = MAX_PAYLOAD;
    localparam [15:0] MAXP = MAXP32[15:0];
    wire [15:0]   pk_limit = cfg_length == 16'd0 ? 16'd1 : (cfg_length > MAXP ? MAXP : cfg_length);
    wire [15:0]   pk_next = {{(15 - PB){1'b0}}, pk_ptr} + 16'd1;

    // The emitter sends one datagram at a time from its header and a slot.
    localparam [2:0] E_IDLE = 3'd0, E_PRIME = 3'd1, E_HDR = 3'd2, E_PAY = 3'd3;
    reg  [2:0]    e_state;
    reg  [31:0]   e_hdr;
    reg  [1:0]    e_hcnt;
    reg  [SW-1:0] e_slot;
    reg  [PB:0]   e_len;    // payload bytes, 0 for a bare header
    reg  [PB:0]   e_ptr;
    wire [7:0]    e_q;
    wire          e_load = !m_udp_tvalid || m_udp_tready;
    wire          e_data_busy = e_state == E_PRIME || e_state == E_PAY || (e_state == E_HDR && e_len != 0);
    wire [PB-1:0] e_raddr = (e_state == E_PAY && e_load) ? e_ptr[PB-1:0] + 1'b1 : e_ptr[PB-1:0];

    wire pk_collide = e_data_busy && e_slot == pk_slot;
    assign s_app_tready = {{(32 - NW){1'b0}}, queued} < WINDOW && !pk_collide && !rst;
    wire pk_beat = s_app_tvalid && s_app_tready;
    wire pk_end = s_app_tlast || pk_next >= pk_limit;

    fk_sdp_ram #(.AW(SW + PB), .DW(8)) tx_ram (
        .clk(clk),
        .we(pk_beat),
        .waddr({pk_slot, pk_ptr[PB-1:0]}),
        .wdata(s_app_tdata),
        .raddr({e_slot, e_raddr}),
        .rdata(e_q)
    );

    assign st_tx_empty = queued == {NW{1'b0}} && pk_ptr == 0;

    // Control datagrams waiting for the emitter.
    reg        p_connect, p_disconnect, p_ack, p_resend, p_probe;
    reg [15:0] p_ack_seq, p_resend_seq, p_probe_seq;

    reg [7:0]  attempts;

    // ------------------------------------------------------------ judging one datagram
    wire        proc = r_state == R_PROC;
    wire        good = !r_bad && (!cfg_reliable || r_count >= 16'd4);
    wire        is_connect = r_type == T_CONNECT, is_disconnect = r_type == T_DISCONNECT;
    wire        is_data = r_type == T_DATA, is_ack = r_type == T_ACK, is_resend = r_type == T_RESEND;
    // A connected PC numbers afresh from a CONNECT of ours it took: its RESEND 0 or DATA 0 shows it.
    wire        adopt = state == S_CONNECTING && r_seq == 16'd0 && (is_data || is_resend);
    wire        as_connected = connected || adopt;
    wire [15:0] x_expected = adopt ? 16'd0 : rx_expected;
    wire        x_gap = rx_gap && !adopt, x_progress = rx_progress && !adopt, x_goback = rx_goback && !adopt;
    wire [15:0] diff = r_seq - x_expected;
    wire        in_order = diff == 16'd0;
    wire        behind = diff[15];
    wire        deliverable = r_len == 16'd0 || d_free;
    wire [15:0] past_diff = r_seq - last_past_hole;
    wire        restarted = past_diff[15] || past_diff == 16'd0;
    wire [15:0] end_diff = r_seq - gap_end;
    wire        beyond_end = !end_diff[15] && end_diff != 16'd0;
    wire [15:0] next_expected = x_expected + 16'd1;
    wire [15:0] close_diff = next_expected - gap_end;
    wire        closes_gap = !close_diff[15] && close_diff != 16'd0;
    // Where a DATA ahead of the expected number asks for RESEND at once.
    wire        ahead_asks = !x_gap ? 1'b1 :
                             beyond_end ? (x_goback || x_progress) :
                             (restarted && !x_progress) ? 1'b1 : x_progress;

    // The PC's ACK n / RESEND n against the packets in flight.
    wire [15:0] a_index = r_seq - oldest_seq;
    wire        a_held = a_index[15:NW] == {(16 - NW){1'b0}} && a_index[NW-1:0] < in_flight;
    wire        r_all = r_seq == hi_seq;
    wire [NW-1:0] send_off = send_seq[NW-1:0] - oldest_seq[NW-1:0];
    wire [15:0] served_off = served_seq - oldest_seq;
    wire [NW-1:0] drop_count = is_ack ? a_index[NW-1:0] + 1'b1 : (r_all ? in_flight : a_index[NW-1:0]);
    wire [15:0] drop_count_w = {{(16 - NW){1'b0}}, drop_count};
    wire        drop_valid = as_connected && !adopt && good && (is_ack ? a_held : (is_resend && (r_all || a_held)));
    wire        fresh_count = !counted || counted_seq != r_seq;
    wire [NW-1:0] rs_old = fresh_count ? {NW{1'b0}} : resends_since;
    wire [NW-1:0] rs_now = rs_old == {NW{1'b1}} ? rs_old : rs_old + 1'b1;
    wire [NW-1:0] stale_now = fresh_count ? {NW{1'b0}} : stale_left;
    wire        recent = served && served_seq == r_seq && serve_age < cfg_timer;
    // Not sooner than a round trip after the go-back (at least 1/256 of the
    // probe interval, and a tick): what asks earlier is older, duplicated or reordered.
    wire [TIMER_BITS-1:0] answer_floor = (cfg_timer >> 8) | {{(TIMER_BITS - 1){1'b0}}, 1'b1};
    wire [TIMER_BITS-1:0] min_answer = answer_age > answer_floor ? answer_age : answer_floor;
    wire        serve_wait = recent && serve_age < min_answer;
    wire [NW-1:0] past_hole = hi_seq[NW-1:0] - r_seq[NW-1:0] - 1'b1;
    wire [NW-1:0] past_hole_r = hi_seq[NW-1:0] - served_seq[NW-1:0] - 1'b1;
    wire [NW-1:0] drawn = rs_now > stale_now ? rs_now - stale_now : {NW{1'b0}};
    wire [NW-1:0] drawn_r = resends_since > stale_left ? resends_since - stale_left : {NW{1'b0}};

    // ------------------------------------------------------------ the emitter's choice
    wire [15:0] s_index = {{(16 - NW){1'b0}}, send_off};
    // After a go-back on the timer, one new packet may go past the window, flagged.
    wire        s_past_ok = force_one && send_seq == hi_seq && s_index == cfg_window;
    wire        can_send = send_seq != tail_seq &&
                           (cfg_reliable ? (connected && (s_index < cfg_window || s_past_ok)) : 1'b1);
    wire [SW-1:0] s_slot = send_seq[SW-1:0] + slot_base;
    wire        s_new = send_seq == hi_seq;
    wire        s_block = cfg_block != 16'd0 && block_count + 16'd1 >= cfg_block;
    wire        s_flag = s_new ? (slot_push[s_slot] || s_index + 16'd1 >= cfg_window || s_block || force_one)
                               : slot_flag[s_slot];
    wire        ctl_pending = p_connect || p_disconnect || p_ack || p_resend;
    wire        e_pick = e_state == E_IDLE && cfg_reliable && (ctl_pending || can_send || p_probe);
    wire        e_pick_data = e_state == E_IDLE && can_send && (!cfg_reliable || !ctl_pending);

    // ------------------------------------------------------------ timers
    wire rx_timer_due = connected && rx_age >= cfg_timer &&
                        (rx_gap || cfg_probe == 2'd2 ||
                         (rx_any && (cfg_probe == 2'd1 || idle_probes < IDLE_PROBES)));
    wire tx_timer_due = connected && in_flight != {NW{1'b0}} && tx_age >= cfg_timer;
    wire ctl_due = state == S_CONNECTING ? rx_age >= cfg_connect_retry :
                   state == S_DISCONNECTING ? rx_age >= cfg_timer : 1'b0;
    wire repeat_now = connected && repeat_due && serve_age >= min_answer;

    always @(posedge clk) begin
        if (rst) begin
            state <= S_IDLE;
            r_state <= R_TAKE;
            r_count <= 16'd0;
            r_oversize <= 1'b0;
            r_bad <= 1'b0;
            r_type <= 8'd0;
            r_flag <= 8'd0;
            r_seq <= 16'd0;
            r_half <= 1'b0;
            d_state <= D_IDLE;
            d_half <= 1'b0;
            d_ptr <= {RB{1'b0}};
            d_len <= {(RB + 1){1'b0}};
            m_app_tvalid <= 1'b0;
            m_app_tlast <= 1'b0;
            m_app_tdata <= 8'd0;
            rx_expected <= 16'd0;
            rx_gap <= 1'b0;
            rx_progress <= 1'b0;
            rx_any <= 1'b0;
            rx_goback <= 1'b0;
            gap_end <= 16'd0;
            last_past_hole <= 16'd0;
            resent_from <= 16'd0;
            idle_probes <= 8'd0;
            rx_age <= {TIMER_BITS{1'b0}};
            oldest_seq <= 16'd0;
            hi_seq <= 16'd0;
            tail_seq <= 16'd0;
            send_seq <= 16'd0;
            slot_base <= {SW{1'b0}};
            slot_push <= {WINDOW{1'b0}};
            slot_flag <= {WINDOW{1'b0}};
            block_count <= 16'd0;
            force_one <= 1'b0;
            tx_age <= {TIMER_BITS{1'b0}};
            served <= 1'b0;
            counted <= 1'b0;
            timed <= 1'b0;
            repeat_due <= 1'b0;
            served_seq <= 16'd0;
            counted_seq <= 16'd0;
            resends_since <= {NW{1'b0}};
            stale_left <= {NW{1'b0}};
            serve_age <= {TIMER_BITS{1'b0}};
            answer_age <= {TIMER_BITS{1'b0}};
            pk_ptr <= {(PB + 1){1'b0}};
            e_state <= E_IDLE;
            e_hdr <= 32'd0;
            e_hcnt <= 2'd0;
            e_slot <= {SW{1'b0}};
            e_len <= {(PB + 1){1'b0}};
            e_ptr <= {(PB + 1){1'b0}};
            m_udp_tvalid <= 1'b0;
            m_udp_tlast <= 1'b0;
            m_udp_tdata <= 8'd0;
            p_connect <= 1'b0;
            p_disconnect <= 1'b0;
            p_ack <= 1'b0;
            p_resend <= 1'b0;
            p_probe <= 1'b0;
            p_ack_seq <= 16'd0;
            p_resend_seq <= 16'd0;
            p_probe_seq <= 16'd0;
            attempts <= 8'd0;
            st_close_unanswered <= 1'b0;
            cnt_data_sent <= {CNT_BITS{1'b0}};
            cnt_data_resent <= {CNT_BITS{1'b0}};
            cnt_gobacks <= {CNT_BITS{1'b0}};
            cnt_resend_served <= {CNT_BITS{1'b0}};
            cnt_resend_asked <= {CNT_BITS{1'b0}};
            cnt_duplicates <= {CNT_BITS{1'b0}};
            cnt_acks_sent <= {CNT_BITS{1'b0}};
        end else begin
            // ---------------- timers count ticks, saturating
            if (tick) begin
                if (rx_age != {TIMER_BITS{1'b1}}) rx_age <= rx_age + 1'b1;
                if (tx_age != {TIMER_BITS{1'b1}}) tx_age <= tx_age + 1'b1;
                if (serve_age != {TIMER_BITS{1'b1}}) serve_age <= serve_age + 1'b1;
            end

            // ---------------- taking a datagram in
            if (r_state == R_TAKE && r_beat) begin
                r_count <= r_count + 1'b1;
                if (r_count == 16'd0) r_type <= s_udp_tdata;
                if (r_count == 16'd1) r_flag <= s_udp_tdata;
                if (r_count == 16'd2) r_seq[15:8] <= s_udp_tdata;
                if (r_count == 16'd3) r_seq[7:0] <= s_udp_tdata;
                if (r_payload && r_index >= MAXR) r_oversize <= 1'b1;
                if (r_count == 16'hFFFF) r_oversize <= 1'b1;
                if (s_udp_tlast) begin
                    r_state <= R_PROC;
                    r_bad <= s_udp_tuser || r_oversize || (r_payload && r_index >= MAXR);
                    r_count <= r_count + 1'b1;
                end
            end

            // ---------------- delivering to the application
            if (m_app_tvalid && m_app_tready) m_app_tvalid <= 1'b0;
            if (d_state == D_PRIME) d_state <= D_RUN;
            if (d_load) begin
                m_app_tdata <= d_q;
                m_app_tvalid <= 1'b1;
                m_app_tlast <= {1'b0, d_ptr} + 1'b1 == d_len;
                d_ptr <= d_ptr + 1'b1;
                if ({1'b0, d_ptr} + 1'b1 == d_len) d_state <= D_IDLE;
            end

            // ---------------- packing the application's bytes into slots
            if (pk_beat) begin
                if (pk_end) begin
                    slot_len[pk_slot] <= pk_ptr + 1'b1;
                    slot_push[pk_slot] <= s_app_tlast;
                    tail_seq <= tail_seq + 1'b1;
                    pk_ptr <= {(PB + 1){1'b0}};
                end else begin
                    pk_ptr <= pk_ptr + 1'b1;
                end
            end

            // ---------------- the emitter
            if (m_udp_tvalid && m_udp_tready) m_udp_tvalid <= 1'b0;
            case (e_state)
                E_IDLE: begin
                    if (e_pick_data) begin
                        // DATA from a slot: new, or a copy flagged as first sent.
                        e_hdr <= {T_DATA, 7'd0, s_flag, send_seq};
                        e_slot <= s_slot;
                        e_len <= slot_len[s_slot];
                        e_ptr <= {(PB + 1){1'b0}};
                        e_hcnt <= 2'd0;
                        e_state <= E_PRIME;
                        send_seq <= send_seq + 1'b1;
                        if (!cfg_reliable) begin
                            oldest_seq <= send_seq + 1'b1;
                            hi_seq <= send_seq + 1'b1;
                            cnt_data_sent <= cnt_data_sent + 1'b1;
                        end else if (s_new) begin
                            hi_seq <= hi_seq + 1'b1;
                            force_one <= 1'b0;
                            slot_flag[s_slot] <= s_flag;
                            block_count <= s_block ? 16'd0 : block_count + 16'd1;
                            cnt_data_sent <= cnt_data_sent + 1'b1;
                            if (s_flag) tx_age <= {TIMER_BITS{1'b0}};
                        end else begin
                            cnt_data_resent <= cnt_data_resent + 1'b1;
                        end
                    end else if (e_pick) begin
                        e_len <= {(PB + 1){1'b0}};
                        e_hcnt <= 2'd0;
                        e_state <= E_HDR;
                        if (p_connect) begin
                            e_hdr <= {T_CONNECT, 24'd0};
                            p_connect <= 1'b0;
                        end else if (p_disconnect) begin
                            e_hdr <= {T_DISCONNECT, 24'd0};
                            p_disconnect <= 1'b0;
                        end else if (p_ack) begin
                            e_hdr <= {T_ACK, 8'd0, p_ack_seq};
                            p_ack <= 1'b0;
                        end else if (p_resend) begin
                            e_hdr <= {T_RESEND, 8'd0, p_resend_seq};
                            p_resend <= 1'b0;
                        end else begin
                            // An empty DATA far ahead: the PC answers RESEND of what it expects.
                            e_hdr <= {T_DATA, 8'd0, p_probe_seq};
                            p_probe <= 1'b0;
                        end
                    end
                end
                E_PRIME: e_state <= cfg_reliable ? E_HDR : E_PAY;
                E_HDR:
                    if (e_load) begin
                        m_udp_tvalid <= 1'b1;
                        m_udp_tdata <= e_hdr[31:24];
                        e_hdr <= {e_hdr[23:0], 8'd0};
                        m_udp_tlast <= e_hcnt == 2'd3 && e_len == 0;
                        e_hcnt <= e_hcnt + 1'b1;
                        if (e_hcnt == 2'd3) e_state <= e_len == 0 ? E_IDLE : E_PAY;
                    end
                E_PAY:
                    if (e_load) begin
                        m_udp_tvalid <= 1'b1;
                        m_udp_tdata <= e_q;
                        m_udp_tlast <= e_ptr + 1'b1 == e_len;
                        e_ptr <= e_ptr + 1'b1;
                        if (e_ptr + 1'b1 == e_len) e_state <= E_IDLE;
                    end
                default: e_state <= E_IDLE;
            endcase

            // ---------------- the board's own requests
            if (connect_req && cfg_reliable) begin
                state <= S_CONNECTING;
                attempts <= 8'd0;
                rx_age <= cfg_connect_retry;
                st_close_unanswered <= 1'b0;
            end else if (disconnect_req && connected) begin
                // Tells the PC we hold everything, in case our last ACK got lost.
                if (rx_any) begin
                    p_resend <= 1'b1;
                    p_resend_seq <= rx_expected;
                    cnt_resend_asked <= cnt_resend_asked + 1'b1;
                end
                p_disconnect <= 1'b1;
                state <= S_DISCONNECTING;
                attempts <= 8'd1;
                rx_age <= {TIMER_BITS{1'b0}};
            end else if (!proc && ctl_due) begin
                rx_age <= {TIMER_BITS{1'b0}};
                if (state == S_CONNECTING) begin
                    p_connect <= 1'b1;
                    if (attempts != 8'd0) begin
                        p_probe <= 1'b1;
                        p_probe_seq <= CONNECT_PROBE_SEQ;
                    end
                    if (attempts != 8'hFF) attempts <= attempts + 1'b1;
                end else if (attempts < DISCONNECT_TRIES) begin
                    p_disconnect <= 1'b1;
                    attempts <= attempts + 1'b1;
                end else begin
                    // A PC that already answered ignores more DISCONNECTs.
                    state <= S_IDLE;
                    st_close_unanswered <= 1'b1;
                end
            end

            // ---------------- timers of the connection (not while judging a datagram)
            if (!proc && rx_timer_due) begin
                if (!rx_gap && idle_probes != 8'hFF) idle_probes <= idle_probes + 1'b1;
                p_resend <= 1'b1;
                p_resend_seq <= rx_expected;
                cnt_resend_asked <= cnt_resend_asked + 1'b1;
                resent_from <= rx_expected;
                rx_progress <= 1'b0;
                rx_goback <= 1'b0;
                rx_age <= {TIMER_BITS{1'b0}};
            end
            if (!proc && repeat_now) begin
                // A RESEND that was held back until the last go-back's copies could answer.
                stale_left <= past_hole_r > drawn_r ? past_hole_r - drawn_r : {NW{1'b0}};
                resends_since <= {NW{1'b0}};
                repeat_due <= 1'b0;
                timed <= 1'b0;
                serve_age <= {TIMER_BITS{1'b0}};
                tx_age <= {TIMER_BITS{1'b0}};
                cnt_resend_served <= cnt_resend_served + 1'b1;
                send_seq <= oldest_seq;
            end else if (!proc && tx_timer_due) begin
                // Nothing came back for a probe interval: go back, then make the
                // PC talk (it drops copies it has silently): the next packet,
                // flagged, or with none waiting an empty DATA far ahead.
                send_seq <= oldest_seq;
                cnt_gobacks <= cnt_gobacks + 1'b1;
                resends_since <= {NW{1'b0}};
                stale_left <= {NW{1'b0}};
                if (tail_seq != hi_seq) begin
                    force_one <= 1'b1;
                end else begin
                    p_probe <= 1'b1;
                    p_probe_seq <= oldest_seq + PROBE_DISTANCE;
                end
                tx_age <= {TIMER_BITS{1'b0}};
            end

            // ---------------- judging a whole datagram
            if (proc) begin
                r_state <= R_TAKE;
                r_count <= 16'd0;
                r_oversize <= 1'b0;
                if (good && !cfg_reliable) begin
                    if (d_free && r_count != 16'd0) begin
                        d_state <= D_PRIME;
                        d_half <= r_half;
                        d_ptr <= {RB{1'b0}};
                        d_len <= r_count[RB:0];
                        r_half <= ~r_half;
                    end
                end else if (good && is_connect) begin
                    if (r_flag != 8'd2) p_connect <= 1'b1;
                    // The PC's answer to our CONNECT; a late copy must not reset a running connection.
                    if (r_flag != 8'd2 || state == S_CONNECTING) begin
                        state <= S_CONNECTED;
                        rx_expected <= 16'd0;
                        rx_gap <= 1'b0;
                        rx_progress <= 1'b0;
                        rx_any <= 1'b0;
                        rx_goback <= 1'b0;
                        idle_probes <= 8'd0;
                        rx_age <= {TIMER_BITS{1'b0}};
                        tx_age <= {TIMER_BITS{1'b0}};
                        // What the PC had not acknowledged goes again under new numbers.
                        slot_base <= slot_base + oldest_seq[SW-1:0];
                        tail_seq <= tail_seq - oldest_seq;
                        oldest_seq <= 16'd0;
                        hi_seq <= 16'd0;
                        send_seq <= 16'd0;
                        block_count <= 16'd0;
                        force_one <= 1'b0;
                        served <= 1'b0;
                        repeat_due <= 1'b0;
                        p_ack <= 1'b0;
                        p_resend <= 1'b0;
                        p_probe <= 1'b0;
                        st_close_unanswered <= 1'b0;
                    end
                end else if (good && is_disconnect) begin
                    if (state == S_DISCONNECTING) begin
                        state <= S_IDLE;
                    end else begin
                        // Answered in every other state: a repeat after a lost answer needs one too.
                        p_disconnect <= 1'b1;
                        if (connected) state <= S_IDLE;
                    end
                end else if (good && as_connected && (is_data || is_ack || is_resend)) begin
                    if (adopt) begin
                        state <= S_CONNECTED;
                        rx_expected <= 16'd0;
                        rx_gap <= 1'b0;
                        rx_progress <= 1'b0;
                        rx_any <= 1'b0;
                        rx_goback <= 1'b0;
                        idle_probes <= 8'd0;
                        rx_age <= {TIMER_BITS{1'b0}};
                        tx_age <= {TIMER_BITS{1'b0}};
                        slot_base <= slot_base + oldest_seq[SW-1:0];
                        tail_seq <= tail_seq - oldest_seq;
                        oldest_seq <= 16'd0;
                        hi_seq <= 16'd0;
                        send_seq <= 16'd0;
                        block_count <= 16'd0;
                        force_one <= 1'b0;
                        served <= 1'b0;
                        repeat_due <= 1'b0;
                    end
                    if (is_data) begin
                        rx_any <= 1'b1;
                        idle_probes <= 8'd0;
                        if (!x_gap) rx_age <= {TIMER_BITS{1'b0}};
                        if (in_order) begin
                            if (deliverable) begin
                                if (r_len != 16'd0) begin
                                    d_state <= D_PRIME;
                                    d_half <= r_half;
                                    d_ptr <= {RB{1'b0}};
                                    d_len <= r_len[RB:0];
                                    r_half <= ~r_half;
                                end
                                if (x_gap && r_seq != resent_from) rx_goback <= 1'b1;
                                rx_expected <= next_expected;
                                rx_progress <= 1'b1;
                                rx_age <= {TIMER_BITS{1'b0}};
                                if (x_gap && closes_gap) rx_gap <= 1'b0;
                                if (r_flag == 8'd1) begin
                                    p_ack <= 1'b1;
                                    p_ack_seq <= r_seq;
                                    cnt_acks_sent <= cnt_acks_sent + 1'b1;
                                end
                            end
                        end else if (behind) begin
                            cnt_duplicates <= cnt_duplicates + 1'b1;
                        end else begin
                            if (!x_gap) begin
                                rx_gap <= 1'b1;
                                gap_end <= r_seq;
                            end else if (beyond_end) begin
                                gap_end <= r_seq;
                            end
                            last_past_hole <= r_seq;
                            if (ahead_asks) begin
                                p_resend <= 1'b1;
                                p_resend_seq <= x_expected;
                                cnt_resend_asked <= cnt_resend_asked + 1'b1;
                                resent_from <= x_expected;
                                rx_progress <= 1'b0;
                                rx_goback <= 1'b0;
                                rx_age <= {TIMER_BITS{1'b0}};
                            end
                        end
                    end else if (drop_valid) begin
                        // ACK n / RESEND n: the PC holds every packet before n (and n for ACK).
                        oldest_seq <= oldest_seq + drop_count_w;
                        if (send_off < drop_count) send_seq <= oldest_seq + drop_count_w;
                        if (drop_count != {NW{1'b0}}) begin
                            if (served && !timed && served_off < drop_count_w) begin
                                answer_age <= serve_age < cfg_timer ? serve_age : cfg_timer;
                                timed <= 1'b1;
                            end
                            if (served_off < drop_count_w) repeat_due <= 1'b0;
                        end
                        if (is_ack) begin
                            tx_age <= {TIMER_BITS{1'b0}};
                        end else if (!r_all) begin
                            counted <= 1'b1;
                            counted_seq <= r_seq;
                            resends_since <= rs_now;
                            stale_left <= stale_now;
                            if (recent && rs_now <= stale_now) begin
                                // Drawn by DATA sent before the go-back that already answers it.
                            end else if (serve_wait) begin
                                // Too early for that go-back's copies: wait a round trip.
                                repeat_due <= 1'b1;
                            end else begin
                                send_seq <= r_seq;
                                stale_left <= past_hole > drawn ? past_hole - drawn : {NW{1'b0}};
                                resends_since <= {NW{1'b0}};
                                served <= 1'b1;
                                timed <= 1'b0;
                                repeat_due <= 1'b0;
                                served_seq <= r_seq;
                                serve_age <= {TIMER_BITS{1'b0}};
                                tx_age <= {TIMER_BITS{1'b0}};
                                cnt_resend_served <= cnt_resend_served + 1'b1;
                            end
                        end
                    end
                end
            end

            if (!cfg_reliable) state <= S_IDLE;
        end
    end

endmodule
`default_nettype wire
