// fk_link with its configuration fixed by parameters, as a design usually
// wants it: length, window and block constant, the timer in milliseconds from
// a microsecond strobe made from CLK_HZ. Only the mode, the probing and the
// connection requests stay inputs. This is also what hdl/scripts/resources
// synthesises.
`default_nettype none
module fk_link_fixed #(
    parameter CLK_HZ = 125000000,
    parameter MAX_PAYLOAD = 1472,
    parameter MAX_RX_PAYLOAD = 2048,
    parameter WINDOW = 16,
    parameter BLOCK = 8,
    parameter PROBE_MS = 200,
    parameter CONNECT_RETRY_MS = 1000,
    parameter CNT_BITS = 32
) (
    input  wire       clk,
    input  wire       rst,
    input  wire       reliable,
    input  wire [1:0] probe,
    input  wire       connect_req,
    input  wire       disconnect_req,
    input  wire [7:0] s_udp_tdata,
    input  wire       s_udp_tvalid,
    output wire       s_udp_tready,
    input  wire       s_udp_tlast,
    input  wire       s_udp_tuser,
    output wire [7:0] m_udp_tdata,
    output wire       m_udp_tvalid,
    input  wire       m_udp_tready,
    output wire       m_udp_tlast,
    output wire [7:0] m_app_tdata,
    output wire       m_app_tvalid,
    input  wire       m_app_tready,
    output wire       m_app_tlast,
    input  wire [7:0] s_app_tdata,
    input  wire       s_app_tvalid,
    output wire       s_app_tready,
    input  wire       s_app_tlast,
    output wire [1:0] st_state,
    output wire       st_tx_empty,
    output wire       st_close_unanswered,
    output wire [15:0] st_rx_expected,
    output wire [CNT_BITS-1:0] cnt_data_sent,
    output wire [CNT_BITS-1:0] cnt_data_resent,
    output wire [CNT_BITS-1:0] cnt_gobacks,
    output wire [CNT_BITS-1:0] cnt_resend_served,
    output wire [CNT_BITS-1:0] cnt_resend_asked,
    output wire [CNT_BITS-1:0] cnt_duplicates,
    output wire [CNT_BITS-1:0] cnt_acks_sent
);
    // One tick per microsecond; the timers count ticks.
    localparam DIV = CLK_HZ / 1000000 > 0 ? CLK_HZ / 1000000 : 1;
    localparam DW = DIV > 1 ? $clog2(DIV) : 1;
    localparam TB = $clog2(CONNECT_RETRY_MS * 1000 + 1) + 1;
    localparam [31:0] TIMER = PROBE_MS * 1000, RETRY = CONNECT_RETRY_MS * 1000;
    localparam [31:0] LEN32 = MAX_PAYLOAD, WIN32 = WINDOW, BLOCK32 = BLOCK, DIV32 = DIV - 1;
    reg  [DW-1:0] div;
    reg           tick;
    always @(posedge clk) begin
        if (rst || div == DIV32[DW-1:0]) div <= {DW{1'b0}};
        else div <= div + 1'b1;
        tick <= !rst && div == DIV32[DW-1:0];
    end

    fk_link #(
        .MAX_PAYLOAD(MAX_PAYLOAD),
        .MAX_RX_PAYLOAD(MAX_RX_PAYLOAD),
        .WINDOW(WINDOW),
        .TIMER_BITS(TB),
        .CNT_BITS(CNT_BITS),
        .CLK_HZ(CLK_HZ)
    ) link (
        .clk(clk),
        .rst(rst),
        .cfg_reliable(reliable),
        .cfg_length(LEN32[15:0]),
        .cfg_window(WIN32[15:0]),
        .cfg_block(BLOCK32[15:0]),
        .cfg_timer(TIMER[TB-1:0]),
        .cfg_connect_retry(RETRY[TB-1:0]),
        .cfg_probe(probe),
        .tick(tick),
        .connect_req(connect_req),
        .disconnect_req(disconnect_req),
        .s_udp_tdata(s_udp_tdata),
        .s_udp_tvalid(s_udp_tvalid),
        .s_udp_tready(s_udp_tready),
        .s_udp_tlast(s_udp_tlast),
        .s_udp_tuser(s_udp_tuser),
        .m_udp_tdata(m_udp_tdata),
        .m_udp_tvalid(m_udp_tvalid),
        .m_udp_tready(m_udp_tready),
        .m_udp_tlast(m_udp_tlast),
        .m_app_tdata(m_app_tdata),
        .m_app_tvalid(m_app_tvalid),
        .m_app_tready(m_app_tready),
        .m_app_tlast(m_app_tlast),
        .s_app_tdata(s_app_tdata),
        .s_app_tvalid(s_app_tvalid),
        .s_app_tready(s_app_tready),
        .s_app_tlast(s_app_tlast),
        .st_state(st_state),
        .st_tx_empty(st_tx_empty),
        .st_close_unanswered(st_close_unanswered),
        .st_rx_expected(st_rx_expected),
        .cnt_data_sent(cnt_data_sent),
        .cnt_data_resent(cnt_data_resent),
        .cnt_gobacks(cnt_gobacks),
        .cnt_resend_served(cnt_resend_served),
        .cnt_resend_asked(cnt_resend_asked),
        .cnt_duplicates(cnt_duplicates),
        .cnt_acks_sent(cnt_acks_sent)
    );
endmodule
`default_nettype wire
