// fk_link_fixed with its counters behind a select input, so the design fits
// the pins of a real package for place and route (hdl/scripts/resources).
`default_nettype none
module fk_pnr_top #(
    parameter WINDOW = 4,
    parameter MAX_PAYLOAD = 1472,
    parameter MAX_RX_PAYLOAD = 2048
) (
    input  wire        clk,
    input  wire        rst,
    input  wire        reliable,
    input  wire [1:0]  probe,
    input  wire        connect_req,
    input  wire        disconnect_req,
    input  wire [7:0]  s_udp_tdata,
    input  wire        s_udp_tvalid,
    output wire        s_udp_tready,
    input  wire        s_udp_tlast,
    input  wire        s_udp_tuser,
    output wire [7:0]  m_udp_tdata,
    output wire        m_udp_tvalid,
    input  wire        m_udp_tready,
    output wire        m_udp_tlast,
    output wire [7:0]  m_app_tdata,
    output wire        m_app_tvalid,
    input  wire        m_app_tready,
    output wire        m_app_tlast,
    input  wire [7:0]  s_app_tdata,
    input  wire        s_app_tvalid,
    output wire        s_app_tready,
    input  wire        s_app_tlast,
    output wire [1:0]  st_state,
    output wire        st_tx_empty,
    input  wire [2:0]  counter_select,
    output reg  [31:0] counter
);
    wire [31:0] c0, c1, c2, c3, c4, c5, c6;
    wire        unanswered;
    wire [15:0] expected;
    fk_link_fixed #(.WINDOW(WINDOW), .MAX_PAYLOAD(MAX_PAYLOAD), .MAX_RX_PAYLOAD(MAX_RX_PAYLOAD)) core (
        .clk(clk), .rst(rst), .reliable(reliable), .probe(probe), .connect_req(connect_req),
        .disconnect_req(disconnect_req), .s_udp_tdata(s_udp_tdata), .s_udp_tvalid(s_udp_tvalid),
        .s_udp_tready(s_udp_tready), .s_udp_tlast(s_udp_tlast), .s_udp_tuser(s_udp_tuser),
        .m_udp_tdata(m_udp_tdata), .m_udp_tvalid(m_udp_tvalid), .m_udp_tready(m_udp_tready),
        .m_udp_tlast(m_udp_tlast), .m_app_tdata(m_app_tdata), .m_app_tvalid(m_app_tvalid),
        .m_app_tready(m_app_tready), .m_app_tlast(m_app_tlast), .s_app_tdata(s_app_tdata),
        .s_app_tvalid(s_app_tvalid), .s_app_tready(s_app_tready), .s_app_tlast(s_app_tlast),
        .st_state(st_state), .st_tx_empty(st_tx_empty), .st_close_unanswered(unanswered),
        .st_rx_expected(expected), .cnt_data_sent(c0), .cnt_data_resent(c1), .cnt_gobacks(c2),
        .cnt_resend_served(c3), .cnt_resend_asked(c4), .cnt_duplicates(c5), .cnt_acks_sent(c6));
    always @(posedge clk)
        case (counter_select)
            3'd0: counter <= c0;
            3'd1: counter <= c1;
            3'd2: counter <= c2;
            3'd3: counter <= c3;
            3'd4: counter <= c4;
            3'd5: counter <= c5;
            3'd6: counter <= c6;
            default: counter <= {unanswered, 15'd0, expected};
        endcase
endmodule
`default_nettype wire
