// Simple dual-port RAM, one write and one registered read port on one clock:
// the form every synthesis tool maps to block RAM without vendor primitives.
`default_nettype none
module fk_sdp_ram #(
    parameter AW = 11,
    parameter DW = 8
) (
    input  wire          clk,
    input  wire          we,
    input  wire [AW-1:0] waddr,
    input  wire [DW-1:0] wdata,
    input  wire [AW-1:0] raddr,
    output reg  [DW-1:0] rdata
);
    reg [DW-1:0] mem[0:(1<<AW)-1];
    always @(posedge clk) begin
        if (we) mem[waddr] <= wdata;
        rdata <= mem[raddr];
    end
endmodule
`default_nettype wire
