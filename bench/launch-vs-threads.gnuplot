# SPDX-License-Identifier: MIT
# Launches per second against the number of threads launching at once, one
# panel per program. Called by bench/compare with datafile and outfile set;
# the data has one block per program (index 0: /bin/true, 1: static no-op).
set terminal pngcairo noenhanced size 1000,440 font "sans,10"
set output outfile
set datafile missing "?"
set multiplot layout 1,2 title "Launch and wait from several threads at once (median launches per second)"
set xlabel "threads launching at once (log 2 scale)"
set ylabel "launches per second"
set logscale x 2
set xtics (1, 2, 4, 8, 16)
set xrange [0.85:19]
set yrange [0:*]
set offsets 0, 0, graph 0.2, 0  # room for the legend above the lines
set grid xtics ytics
set key top left Left reverse samplen 3
do for [block = 0:1] {
    set title (block == 0 ? "/bin/true" : "static no-op")
    plot datafile index block using 1:2 with linespoints lw 2 pt 7 title "SYS_spawn_process", \
         datafile index block using 1:3 with linespoints lw 2 pt 5 dt 2 title "posix_spawnp + waitpid", \
         datafile index block using 1:5 with linespoints lw 2 pt 9 title "g_spawn_sync (argv)", \
         datafile index block using 1:4 with linespoints lw 2 pt 13 title "SYS_spawn_process under one mutex"
}
unset multiplot
