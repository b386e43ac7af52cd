// Directed test bench of the core for any Verilog-2005 simulator (run under
// Icarus Verilog by hdl/scripts/icarus-bench): the PC connects, sends DATA in
// order, with a gap and a duplicate; the application sends bytes that go out
// as DATA and come back acknowledged; a RESEND makes the core go back; the
// timer probes; plain mode passes a datagram both ways. A second core, built
// for jumbo frames, takes a 9000-byte DATA and sends one. Stops at the first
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

    // The jumbo build: a PC's DATA of 9000 bytes in, one of 9000 bytes out.
    reg  [7:0] j_udp_tdata = 8'd0;
    reg        j_udp_tvalid = 1'b0, j_udp_tlast = 1'b0;
    wire       j_udp_tready;
    wire [7:0] j_out_tdata, j_app_tdata;
    wire       j_out_tvalid, j_out_tlast, j_app_tvalid, j_app_tlast;
    reg  [7:0] j_send_tdata = 8'd0;
    reg        j_send_tvalid = 1'b0, j_send_tlast = 1'b0;
    wire       j_send_tready;
    wire [1:0] j_state;
    wire       j_tx_empty, j_unanswered;
    wire [15:0] j_expected;
    wire [31:0] j_c0, j_c1, j_c2, j_c3, j_c4, j_c5, j_c6;
    fk_link #(.MAX_PAYLOAD(8996), .MAX_RX_PAYLOAD(9000), .WINDOW(2), .TIMER_BITS(16)) jumbo (
        .clk(clk), .rst(rst),
        .cfg_reliable(1'b1), .cfg_length(16'd8996), .cfg_window(16'd2), .cfg_block(16'd0),
        .cfg_timer(16'hFFFF), .cfg_connect_retry(16'hFFFF), .cfg_probe(2'd0), .tick(1'b0),
        .connect_req(1'b0), .disconnect_req(1'b0),
        .s_udp_tdata(j_udp_tdata), .s_udp_tvalid(j_udp_tvalid), .s_udp_tready(j_udp_tready),
        .s_udp_tlast(j_udp_tlast), .s_udp_tuser(1'b0),
        .m_udp_tdata(j_out_tdata), .m_udp_tvalid(j_out_tvalid), .m_udp_tready(1'b1), .m_udp_tlast(j_out_tlast),
        .m_app_tdata(j_app_tdata), .m_app_tvalid(j_app_tvalid), .m_app_tready(1'b1), .m_app_tlast(j_app_tlast),
        .s_app_tdata(j_send_tdata), .s_app_tvalid(j_send_tvalid), .s_app_tready(j_send_tready),
        .s_app_tlast(j_send_tlast),
        .st_state(j_state), .st_tx_empty(j_tx_empty), .st_close_unanswered(j_unanswered),
        .st_rx_expected(j_expected),
        .cnt_data_sent(j_c0), .cnt_data_resent(j_c1), .cnt_gobacks(j_c2), .cnt_resend_served(j_c3),
        .cnt_resend_asked(j_c4), .cnt_duplicates(j_c5), .cnt_acks_sent(j_c6));

    // Byte i of a long payload: differs wherever an index bit above the eighth does.
    function [7:0] long_byte(input integer i);
        long_byte = i * 7 + (i >> 8) * 13 + (i >> 11) * 29 + 1;
    endfunction

    // What the jumbo core sends and delivers: lengths, and bytes that break the pattern.
    integer j_out_count = 0, j_out_len = 0, j_out_bad = 0, j_app_count = 0, j_app_bad = 0, j_app_packets = 0;
    reg [31:0] j_out_hdr = 32'd0, j_last_hdr = 32'd0;
    integer j_last_len = 0;
    always @(posedge clk) begin
        if (j_out_tvalid) begin
            if (j_out_len < 4) j_out_hdr = {j_out_hdr[23:0], j_out_tdata};
            else if (j_out_tdata !== long_byte(j_out_len - 4)) j_out_bad = j_out_bad + 1;
            j_out_len = j_out_len + 1;
            if (j_out_tlast) begin
                j_last_hdr = j_out_hdr;
                j_last_len = j_out_len;
                j_out_count = j_out_count + 1;
                j_out_len = 0;
            end
        end
        if (j_app_tvalid) begin
            if (j_app_tdata !== long_byte(j_app_count)) j_app_bad = j_app_bad + 1;
            j_app_count = j_app_count + 1;
            if (j_app_tlast) j_app_packets = j_app_packets + 1;
        end
    end

    // One datagram into the jumbo core: header, then `len` bytes of the long pattern.
    task j_push(input [7:0] t, input [7:0] f, input [15:0] seq, input integer len);
        integer k, total;
        begin
            total = 4 + len;
            for (k = 0; k < total; k = k + 1) begin
                j_udp_tvalid <= 1'b1;
                j_udp_tdata <= k == 0 ? t : k == 1 ? f : k == 2 ? seq[15:8] : k == 3 ? seq[7:0] : long_byte(k - 4);
                j_udp_tlast <= k == total - 1;
                @(posedge clk);
                while (!j_udp_tready) @(posedge clk);
            end
            j_udp_tvalid <= 1'b0;
            j_udp_tlast <= 1'b0;
        end
    endtask

    task j_check(input ok, input [8*40-1:0] what);
        begin
            checks = checks + 1;
            if (!ok) begin
                $display("FAIL check %0d (jumbo): %0s; sent %0d, last %h len %0d, bad %0d; delivered %0d, bad %0d",
                         checks, what, j_out_count, j_last_hdr, j_last_len, j_out_bad, j_app_count, j_app_bad);
                errors = errors + 1;
            end
        end
    endtask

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

        // The jumbo core: CONNECT, then a DATA of 9000 bytes, flagged.
        j_push(8'hAA, 8'd0, 16'd0, 0);
        wait_cycles(20);
        j_check(j_out_count == 1 && j_last_hdr == 32'hAA000000 && j_last_len == 4, "CONNECT answered");
        j_push(8'hCC, 8'd1, 16'd0, 8996);
        wait_cycles(9100);
        j_check(j_out_count == 2 && j_last_hdr == 32'hBB000000 && j_last_len == 4, "ACK 0 for 9000 bytes");
        j_check(j_app_count == 8996 && j_app_packets == 1 && j_app_bad == 0, "8996 bytes delivered whole");
        // One byte past MAX_RX_PAYLOAD: dropped whole, no answer.
        j_push(8'hCC, 8'd1, 16'd1, 9001);
        wait_cycles(100);
        j_check(j_out_count == 2 && j_app_count == 8996 && j_expected == 16'd1, "9005 bytes dropped");
        // The application's 8997 bytes: DATA 0 of 8996, then DATA 1 of 1 byte, pushed.
        for (i = 0; i < 8997; i = i + 1) begin
            j_send_tvalid <= 1'b1;
            j_send_tdata <= long_byte(i % 8996);
            j_send_tlast <= i == 8996;
            @(posedge clk);
            while (!j_send_tready) @(posedge clk);
        end
        j_send_tvalid <= 1'b0;
        j_send_tlast <= 1'b0;
        wait_cycles(9100);
        j_check(j_out_count == 4 && j_last_hdr == 32'hCC010001 && j_last_len == 5 && j_out_bad == 0,
                "DATA 0 of 8996 and DATA 1 of 1");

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
