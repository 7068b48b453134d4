# SPDX-License-Identifier: MIT
# Launch-and-wait time of /bin/true against the memory the parent holds.
# Called by bench/compare with datafile and outfile set; the data is in µs.
set terminal pngcairo noenhanced size 800,480 font "sans,10"
set output outfile
set title "Launch and wait of /bin/true while the parent holds touched memory"
set xlabel "memory held by the parent (MiB)"
set ylabel "median time per launch (ms, log scale)"
set logscale y
set format y "%g"
set grid ytics mytics
set key top left
set xtics (0, 512, 1024, 2048, 3072, 4096)
plot datafile using 1:($2/1000) with linespoints lw 2 pt 7 title "SYS_spawn_process", \
     datafile using 1:($4/1000) with linespoints lw 2 pt 5 title "fork + execvp + waitpid", \
     datafile using 1:($5/1000) with linespoints lw 2 pt 9 title "system()"
