// Directed test bench of the core for any Verilog-2005 simulator (run under
// Icarus Verilog by hdl/scripts/icarus-bench): the PC connects, sends DATA in
// order, with a gap and a duplicate; the application sends bytes that go out
// as DATA and come back acknowledged; a RESEND makes the core go back; the
// timer probes; plain mode passes a datagram both ways. Stops at the first
// datagram that differs, with its number; prints PASS at the end.
`default_nettype none
module fk_link_tb;
    reg clk = 1'b0;
    always #4 clk = ~clk;
    reg rst = 1'b1;

    reg        cfg_reliable = 1'b1;
    reg [15:0] cfg_length = 16'd10;
    reg        connect_req = 1'b0, disconnect_req = 1'b0;

    reg  [7:0] s_udp_tdata = 8'd0;
    reg        s_udp_tvalid = 1'b0, s_udp_tlast = 1'b0, s_udp_tuser = 1'b0;
    wire       s_udp_tready;
    wire [7:0] m_udp_tdata;
    wire       m_udp_tvalid, m_udp_tlast;
    reg        m_udp_tready = 1'b1;
    wire [7:0] m_app_tdata;
    wire       m_app_tvalid, m_app_tlast;
    reg        m_app_tready = 1'b1;
    reg  [7:0] s_app_tdata = 8'd0;
    reg        s_app_tvalid = 1'b0, s_app_tlast = 1'b0;
    wire       s_app_tready;
    wire [1:0] st_state;
    wire       st_tx_empty, st_close_unanswered;
    wire [15:0] st_rx_expected;
    wire [31:0] cnt_data_sent, cnt_data_resent, cnt_gobacks, cnt_resend_served, cnt_resend_asked,
                cnt_duplicates, cnt_acks_sent;

    fk_link #(.MAX_PAYLOAD(64), .WINDOW(4), .TIMER_BITS(16)) dut (
        .clk(clk), .rst(rst),
        .cfg_reliable(cfg_reliable), .cfg_length(cfg_length), .cfg_window(16'd4), .cfg_block(16'd0),
        .cfg_timer(16'd2000), .cfg_connect_retry(16'd10000), .cfg_probe(2'd0), .tick(1'b1),
        .connect_req(connect_req), .disconnect_req(disconnect_req),
        .s_udp_tdata(s_udp_tdata), .s_udp_tvalid(s_udp_tvalid), .s_udp_tready(s_udp_tready),
        .s_udp_tlast(s_udp_tlast), .s_udp_tuser(s_udp_tuser),
        .m_udp_tdata(m_udp_tdata), .m_udp_tvalid(m_udp_tvalid), .m_udp_tready(m_udp_tready),
        .m_udp_tlast(m_udp_tlast),
        .m_app_tdata(m_app_tdata), .m_app_tvalid(m_app_tvalid), .m_app_tready(m_app_tready),
        .m_app_tlast(m_app_tlast),
        .s_app_tdata(s_app_tdata), .s_app_tvalid(s_app_tvalid), .s_app_tready(s_app_tready),
        .s_app_tlast(s_app_tlast),
        .st_state(st_state), .st_tx_empty(st_tx_empty), .st_close_unanswered(st_close_unanswered),
        .st_rx_expected(st_rx_expected),
        .cnt_data_sent(cnt_data_sent), .cnt_data_resent(cnt_data_resent), .cnt_gobacks(cnt_gobacks),
        .cnt_resend_served(cnt_resend_served), .cnt_resend_asked(cnt_resend_asked),
        .cnt_duplicates(cnt_duplicates), .cnt_acks_sent(cnt_acks_sent));

    // Datagrams the core sends, kept in order; `seen` counts them.
    reg [7:0] out_mem[0:63][0:79];
    reg [7:0] out_len[0:63];
    integer   seen = 0, taken = 0, cur = 0;
    always @(posedge clk) begin
        if (m_udp_tvalid && m_udp_tready) begin
            // Blocking: the checking tasks read these in the same time step.
            out_mem[seen % 64][cur] = m_udp_tdata;
            cur = cur + 1;
            if (m_udp_tlast) begin
                out_len[seen % 64] = cur;
                seen = seen + 1;
                cur = 0;
            end
        end
    end

    // Bytes delivered to the application.
    reg [7:0] app_mem[0:255];
    integer   app_count = 0;
    always @(posedge clk)
        if (m_app_tvalid && m_app_tready) begin
            app_mem[app_count] = m_app_tdata;
            app_count = app_count + 1;
        end

    integer errors = 0, checks = 0;

    task wait_cycles(input integer n);
        integer i;
        for (i = 0; i < n; i = i + 1) @(posedge clk);
    endtask

    // One datagram into the core: header, then `len` payload bytes from `first` up.
    task push(input [7:0] t, input [7:0] f, input [15:0] seq, input integer len, input [7:0] first);
        integer i, total;
        begin
            total = 4 + len;
            for (i = 0; i < total; i = i + 1) begin
                s_udp_tvalid <= 1'b1;
                s_udp_tdata <= i == 0 ? t : i == 1 ? f : i == 2 ? seq[15:8] : i == 3 ? seq[7:0] : first + i - 4;
                s_udp_tlast <= i == total - 1;
                @(posedge clk);
                while (!s_udp_tready) @(posedge clk);
            end
            s_udp_tvalid <= 1'b0;
            s_udp_tlast <= 1'b0;
        end
    endtask

    // The next datagram the core sends must be this header with `len` payload bytes.
    task expect_dgram(input [7:0] t, input [7:0] f, input [15:0] seq, input integer len);
        integer w;
        reg [7:0] got_t, got_f;
        reg [15:0] got_seq;
        begin
            w = 0;
            while (seen <= taken && w < 5000) begin
                @(posedge clk);
                w = w + 1;
            end
            checks = checks + 1;
            if (seen <= taken) begin
                $display("FAIL check %0d: nothing sent, expected %h %0d %0d len %0d", checks, t, f, seq, len);
                errors = errors + 1;
            end else begin
                got_t = out_mem[taken % 64][0];
                got_f = out_mem[taken % 64][1];
                got_seq = {out_mem[taken % 64][2], out_mem[taken % 64][3]};
                if (got_t !== t || got_f !== f || got_seq !== seq || out_len[taken % 64] !== 4 + len) begin
                    $display("FAIL check %0d: got %h %0d %0d len %0d, expected %h %0d %0d len %0d", checks, got_t,
                             got_f, got_seq, out_len[taken % 64] - 4, t, f, seq, len);
                    errors = errors + 1;
                end
                taken = taken + 1;
            end
        end
    endtask

    // Nothing more was sent within `n` cycles.
    task expect_silence(input integer n);
        begin
            wait_cycles(n);
            checks = checks + 1;
            if (seen != taken) begin
                $display("FAIL check %0d: %0d unexpected datagrams, the first %h seq %0d", checks, seen - taken,
                         out_mem[taken % 64][0], {out_mem[taken % 64][2], out_mem[taken % 64][3]});
                errors = errors + 1;
                taken = seen;
            end
        end
    endtask

    task app_send(input integer len, input [7:0] first);
        integer i;
        begin
            for (i = 0; i < len; i = i + 1) begin
                s_app_tvalid <= 1'b1;
                s_app_tdata <= first + i;
                s_app_tlast <= i == len - 1;
                @(posedge clk);
                while (!s_app_tready) @(posedge clk);
            end
            s_app_tvalid <= 1'b0;
            s_app_tlast <= 1'b0;
        end
    endtask

    integer i;
    initial begin
        wait_cycles(3);
        rst <= 1'b0;
        wait_cycles(2);

        // The PC connects; in-order DATA, flagged and not; a gap; a duplicate.
        push(8'hAA, 8'd0, 16'd7, 0, 8'd0);
        expect_dgram(8'hAA, 8'd0, 16'd0, 0);
        push(8'hCC, 8'd0, 16'd0, 3, 8'd10);
        expect_silence(40);
        push(8'hCC, 8'd1, 16'd1, 2, 8'd13);
        expect_dgram(8'hBB, 8'd0, 16'd1, 0);
        push(8'hCC, 8'd1, 16'd3, 2, 8'd99);
        expect_dgram(8'hEE, 8'd0, 16'd2, 0);
        push(8'hCC, 8'd1, 16'd4, 2, 8'd99);
        expect_silence(40);
        push(8'hCC, 8'd1, 16'd1, 2, 8'd13);
        expect_silence(40);
        push(8'hCC, 8'd1, 16'd2, 1, 8'd15);
        expect_dgram(8'hBB, 8'd0, 16'd2, 0);
        checks = checks + 1;
        if (app_count != 6 || st_rx_expected != 16'd3 || cnt_duplicates != 1) begin
            $display("FAIL check %0d: delivered %0d, expecting %0d, duplicates %0d", checks, app_count,
                     st_rx_expected, cnt_duplicates);
            errors = errors + 1;
        end
        for (i = 0; i < 6; i = i + 1)
            if (app_mem[i] !== 8'd10 + i) begin
                $display("FAIL: delivered byte %0d is %0d", i, app_mem[i]);
                errors = errors + 1;
            end

        // The board's own data: 25 bytes in packets of 10, the last pushed.
        app_send(25, 8'd50);
        expect_dgram(8'hCC, 8'd0, 16'd0, 10);
        expect_dgram(8'hCC, 8'd0, 16'd1, 10);
        expect_dgram(8'hCC, 8'd1, 16'd2, 5);
        // RESEND 1: everything from 1 on again, flags as first sent.
        push(8'hEE, 8'd0, 16'd1, 0, 8'd0);
        expect_dgram(8'hCC, 8'd0, 16'd1, 10);
        expect_dgram(8'hCC, 8'd1, 16'd2, 5);
        push(8'hBB, 8'd0, 16'd2, 0, 8'd0);
        expect_silence(100);
        checks = checks + 1;
        if (!st_tx_empty || cnt_data_sent != 3 || cnt_data_resent != 2 || cnt_resend_served != 1) begin
            $display("FAIL check %0d: tx_empty %0d sent %0d resent %0d served %0d", checks, st_tx_empty,
                     cnt_data_sent, cnt_data_resent, cnt_resend_served);
            errors = errors + 1;
        end

        // No ACK for the timer: go back, then an empty DATA far ahead. The
        // receive side's first quiet probe (RESEND of what it expects) comes
        // first: the PC's last DATA is older than the board's.
        app_send(4, 8'd80);
        expect_dgram(8'hCC, 8'd1, 16'd3, 4);
        expect_dgram(8'hEE, 8'd0, 16'd3, 0);
        expect_dgram(8'hCC, 8'd1, 16'd3, 4);
        expect_dgram(8'hCC, 8'd0, 16'd3 + 16'h7FFF, 0);
        push(8'hEE, 8'd0, 16'd4, 0, 8'd0);
        expect_silence(100);

        // The PC disconnects; then DATA is ignored.
        push(8'hDD, 8'd2, 16'd9, 0, 8'd0);
        expect_dgram(8'hDD, 8'd0, 16'd0, 0);
        push(8'hCC, 8'd1, 16'd3, 1, 8'd0);
        expect_silence(40);

        // Plain mode: a datagram each way, unchanged.
        cfg_reliable <= 1'b0;
        cfg_length <= 16'd6;
        wait_cycles(2);
        push(8'hCC, 8'd1, 16'd3, 1, 8'd0);
        wait_cycles(40);
        checks = checks + 1;
        if (app_count != 6 + 5) begin
            $display("FAIL check %0d: plain datagram delivered as %0d bytes", checks, app_count - 6);
            errors = errors + 1;
        end
        app_send(6, 8'd1);
        wait_cycles(40);
        checks = checks + 1;
        if (seen != taken + 1 || out_len[taken % 64] != 6 || out_mem[taken % 64][0] != 8'd1) begin
            $display("FAIL check %0d: plain datagram not sent whole", checks);
            errors = errors + 1;
        end

        if (errors == 0) $display("PASS: %0d checks", checks);
        else $display("FAILED: %0d of %0d checks", errors, checks);
        $finish;
    end

    initial begin
        #5000000;
        $display("FAIL: time limit");
        $finish;
    end
endmodule
`default_nettype wire
