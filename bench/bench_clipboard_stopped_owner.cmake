# A controls B while B's clipboard owner is stopped and A's user copies a text: the gaps between
# B's frames and between the motions reaching B during B's look, beside the same with the owner
# running. Run it as: scripts/netns --hosts 2 bench_clipboard_stopped_owner
danvelo_netns_host_bench(bench_clipboard_stopped_owner)
