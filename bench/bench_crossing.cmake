# Two namespaced hosts with B on A's right edge: a fake physical move or key on A until the raw
# event arrives on B, beside the same move's raw event on A's own X server and B's own X hop;
# then streams of 500 and 1000 moves/s, and the 500/s stream during a download through a 1 Gbit/s
# token bucket and behind a TCP bulk flow through a token bucket feeding a deep FIFO. Run it as:
# scripts/netns --hosts 2 bench_crossing
danvelo_netns_host_bench(bench_crossing)
