#!/usr/bin/env bash
# Remakes the reader fixtures of this folder with the real tools:
#   xdebug.callgrind        Xdebug's profiler on xdebug_program.php
#   valgrind.callgrind      valgrind --tool=callgrind on callgrind_program.c
#   valgrind_small_*.callgrind  valgrind --tool=callgrind on callgrind_small.c,
#                           once per option set below (positions "line",
#                           "instr line" and "instr"; jump lines), each with
#                           callgrind_annotate's table of the file's
#                           functions beside it (valgrind_small_*.annotate)
#   xhprof.serialized       PHP's serialize() of the array in xhprof_program.php
#   v8_flat.cpuprofile      node --cpu-prof on v8_program.js, as node writes it
#   v8_nested.cpuprofile    the same profile converted by v8_to_nested.js
#   v8_hot_leaves.cpuprofile
#                           node --cpu-prof on v8_hot_leaves_program.js
#                           (costly leaves, garbage collection), converted
#                           by v8_to_nested.js
#   xdebug_small_calls.callgrind
#                           Xdebug's profiler on xdebug_small_calls_program.php
#                           (a hundred small functions, some calling others)
#   xdebug_freed_memory.callgrind
#                           Xdebug's profiler on xdebug_freed_memory_program.php
#                           (functions that free what their callees allocated)
#   valgrind_small_bb.callgrind
#                           callgrind_small.c under --dump-bb=yes ("positions:
#                           bb line"; callgrind_annotate cannot read it, so its
#                           oracle is the table of valgrind_small_lines)
#   valgrind_parts.callgrind
#                           callgrind_parts.c under --combine-dumps=yes
#                           --dump-every-bb: one file of several parts
#   valgrind_threads.callgrind
#                           callgrind_threads.c (two threads), linked
#                           statically to keep the file small, under
#                           valgrind's default options: the thread's costs
#                           hang from clone, entered without a call
#   valgrind_thread_1.callgrind, valgrind_thread_2.callgrind
#                           the same under --separate-threads=yes: a file
#                           per thread, each with a root of its own
#   valgrind_long_cmd.callgrind
#                           callgrind_small with 1.8 KB of arguments: the
#                           "events:" line comes after the first 2048 bytes
#   xdebug_append.callgrind Xdebug's profiler with xdebug.profiler_append=1 on
#                           xdebug_append_program.php, run twice: two parts
#   xdebug_shutdown.callgrind
#                           Xdebug's profiler on xdebug_shutdown_program.php
#                           (a shutdown function and a destructor at the end)
#   *.annotate beside a .callgrind file: callgrind_annotate's table of it
# Needs php8.2-cli, php8.2-xdebug, valgrind, gcc and node (for fixtures only;
# the build does not need them). The programs run in a temporary folder whose
# path is replaced by /var/www/app in the outputs, so that no path of the
# machine that made them is kept. Timings differ from run to run; the tests
# check the structure and the totals each file states about itself.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$here"/xdebug_program.php "$here"/callgrind_program.c "$here"/callgrind_program.h "$here"/callgrind_small.c \
  "$here"/v8_program.js "$here"/v8_hot_leaves_program.js "$here"/xdebug_small_calls_program.php \
  "$here"/xdebug_freed_memory_program.php "$here"/callgrind_parts.c "$here"/callgrind_threads.c \
  "$here"/xdebug_append_program.php "$here"/xdebug_shutdown_program.php "$work"/
cd "$work"

# Xdebug: -n keeps the installed ini files out, so the extension is loaded
# once, with exactly these settings.
mkdir xdebug
php -n -d zend_extension=xdebug -d xdebug.mode=profile -d xdebug.start_with_request=yes \
  -d xdebug.output_dir="$work/xdebug" -d xdebug.profiler_output_name=cachegrind.out \
  xdebug_program.php >/dev/null
sed "s|$work|/var/www/app|g" xdebug/cachegrind.out >"$here/xdebug.callgrind"
php -n -d zend_extension=xdebug -d xdebug.mode=profile -d xdebug.start_with_request=yes \
  -d xdebug.output_dir="$work/xdebug" -d xdebug.profiler_output_name=small_calls.out \
  xdebug_small_calls_program.php >/dev/null
sed "s|$work|/var/www/app|g" xdebug/small_calls.out >"$here/xdebug_small_calls.callgrind"
php -n -d zend_extension=xdebug -d xdebug.mode=profile -d xdebug.start_with_request=yes \
  -d xdebug.output_dir="$work/xdebug" -d xdebug.profiler_output_name=freed_memory.out \
  xdebug_freed_memory_program.php >/dev/null
sed "s|$work|/var/www/app|g" xdebug/freed_memory.out >"$here/xdebug_freed_memory.callgrind"

# valgrind: -O2 inlines the header's helpers (the "fi="/"fe=" lines); only
# the program's own call tree is collected, which keeps the file small.
gcc -O2 -g -fdebug-prefix-map="$work"=. -o callgrind_program callgrind_program.c
valgrind -q --tool=callgrind --callgrind-out-file=valgrind.out --toggle-collect=main \
  ./callgrind_program >/dev/null
sed "s|$work|/var/www/app|g" valgrind.out >"$here/valgrind.callgrind"

# The same tiny program under the options that change the file's lines: its
# functions cost the same in each, as callgrind_annotate shows.
gcc -O2 -g -fdebug-prefix-map="$work"=. -o callgrind_small callgrind_small.c
for variant in "lines:" "instr:--dump-instr=yes" "instr_only:--dump-instr=yes --dump-line=no" \
  "jumps:--collect-jumps=yes" "jumps_instr:--collect-jumps=yes --dump-instr=yes" "bb:--dump-bb=yes"; do
  name=${variant%%:*}
  # shellcheck disable=SC2086 # the options are words of their own
  valgrind -q --tool=callgrind --callgrind-out-file=small.out --toggle-collect=main ${variant#*:} ./callgrind_small
  sed "s|$work|/var/www/app|g" small.out >"$here/valgrind_small_$name.callgrind"
  [ "$name" = bb ] && continue
  (cd "$here" && callgrind_annotate --threshold=100 --auto=no "valgrind_small_$name.callgrind") \
    >"$here/valgrind_small_$name.annotate"
done

# Files of several parts, of several top-level functions, and with a long
# command line, each beside callgrind_annotate's table where it reads them.
annotate() { (cd "$here" && callgrind_annotate --threshold=100 --auto=no "$1.callgrind") >"$here/$1.annotate"; }
gcc -O2 -g -fdebug-prefix-map="$work"=. -o callgrind_parts callgrind_parts.c
valgrind -q --tool=callgrind --callgrind-out-file=parts.out --combine-dumps=yes --dump-every-bb=50000 \
  --toggle-collect=main ./callgrind_parts
sed "s|$work|/var/www/app|g" parts.out >"$here/valgrind_parts.callgrind"
annotate valgrind_parts
gcc -O2 -g -static -pthread -fdebug-prefix-map="$work"=. -o callgrind_threads callgrind_threads.c
valgrind -q --tool=callgrind --callgrind-out-file=threads.out ./callgrind_threads
sed "s|$work|/var/www/app|g" threads.out >"$here/valgrind_threads.callgrind"
annotate valgrind_threads
# The same with a file per thread, as they are uploaded together.
valgrind -q --tool=callgrind --callgrind-out-file=thread.out --separate-threads=yes ./callgrind_threads
for t in 1 2; do
  sed "s|$work|/var/www/app|g" thread.out-0$t >"$here/valgrind_thread_$t.callgrind"
  annotate valgrind_thread_$t
done
long_args=()
for i in $(seq 1 60); do long_args+=("--option-$i=a-value-long-enough-to-matter"); done
valgrind -q --tool=callgrind --callgrind-out-file=long.out --toggle-collect=main ./callgrind_small "${long_args[@]}"
sed "s|$work|/var/www/app|g" long.out >"$here/valgrind_long_cmd.callgrind"
annotate valgrind_long_cmd
for run in 1 2; do
  php -n -d zend_extension=xdebug -d xdebug.mode=profile -d xdebug.start_with_request=yes \
    -d xdebug.output_dir="$work/xdebug" -d xdebug.profiler_output_name=append.out -d xdebug.profiler_append=1 \
    xdebug_append_program.php >/dev/null
done
sed "s|$work|/var/www/app|g" xdebug/append.out >"$here/xdebug_append.callgrind"
php -n -d zend_extension=xdebug -d xdebug.mode=profile -d xdebug.start_with_request=yes \
  -d xdebug.output_dir="$work/xdebug" -d xdebug.profiler_output_name=shutdown.out \
  xdebug_shutdown_program.php >/dev/null
sed "s|$work|/var/www/app|g" xdebug/shutdown.out >"$here/xdebug_shutdown.callgrind"
annotate xdebug_shutdown

php -n "$here/xhprof_program.php" "$here/xhprof.serialized"

node --cpu-prof --cpu-prof-dir=v8 --cpu-prof-name=flat.cpuprofile --cpu-prof-interval 500 v8_program.js >/dev/null
sed "s|$work|/var/www/app|g" v8/flat.cpuprofile >"$here/v8_flat.cpuprofile"
node "$here/v8_to_nested.js" v8/flat.cpuprofile "$here/v8_nested.cpuprofile" "$work"
node --cpu-prof --cpu-prof-dir=v8 --cpu-prof-name=hot_leaves.cpuprofile --cpu-prof-interval 100 \
  v8_hot_leaves_program.js >/dev/null
node "$here/v8_to_nested.js" v8/hot_leaves.cpuprofile "$here/v8_hot_leaves.cpuprofile" "$work"

ls -l "$here"/*.callgrind "$here"/*.annotate "$here"/*.serialized "$here"/*.cpuprofile
