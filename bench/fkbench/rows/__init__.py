"""The row families: each module measures its rows (measure(b)) and writes
them into the table (rows(t, b)). Numbered as the table's sections:
    to_board       1. PC → board: reliable through pc-driver and through the window,
                      plain, the ceiling, iperf3, curl and tftp-hpa
    to_pc          2. board → PC into the queue: pc-driver and the window, with loss
    plain_receive  3. plain receive at fixed offered rates: loss and CPU per datagram
    idle           4. CPU while idle, waiting on a full window, pinging
    local          5. memory per queued datagram, 6. saving against cat
    sweeps         7. reliable 10 MiB against loss (windows 16 and 64) and against the window
    board_kit      8. the board kit: its size, lwip-board, board-sim before and after the kit
"""
