"""The benchmarks of the program against the tools a user would otherwise use,
measured side by side in one run on one veth pair between two network
namespaces that the run creates (10.203.x.1 and 10.203.x.2 only).

Started by bench/run (which installs the tools and builds Release), as root:
    PYTHONPATH=bench python3 -m fkbench --build DIR --build-ui DIR [options]

One module, one job:
    config      sizes, ports, rates and how many repetitions each kind of row takes
    procs       starting, timing and ending processes; reading their JSON summaries
    netns       the two namespaces and the veth pair (and the lwIP board's variant)
    machine     the machine's description and its CPU counters (/proc/stat: steal, others' load)
    stats       repetitions per figure: medians, min–max, ratios of pairs
    programs    how pc-driver, board-sim and window_driver are driven and read
    context     what every row family shares: paths, files, the namespaces, the results, the time budget
    rows/       one module per family of rows: how it is measured and how its rows read
    report      the table, its verdicts and the noise of the run; writing it into the docs
    plots       the loss and window sweeps as pictures with error bars
    main        the command line and the order of the families
"""
