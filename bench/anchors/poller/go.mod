module quendril.local/bench/poller

go 1.19
