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
  "$here"/xdebug_freed_memory_program.php "$work"/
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
  "jumps:--collect-jumps=yes" "jumps_instr:--collect-jumps=yes --dump-instr=yes"; do
  name=${variant%%:*}
  # shellcheck disable=SC2086 # the options are words of their own
  valgrind -q --tool=callgrind --callgrind-out-file=small.out --toggle-collect=main ${variant#*:} ./callgrind_small
  sed "s|$work|/var/www/app|g" small.out >"$here/valgrind_small_$name.callgrind"
  (cd "$here" && callgrind_annotate --threshold=100 --auto=no "valgrind_small_$name.callgrind") \
    >"$here/valgrind_small_$name.annotate"
done

php -n "$here/xhprof_program.php" "$here/xhprof.serialized"

node --cpu-prof --cpu-prof-dir=v8 --cpu-prof-name=flat.cpuprofile --cpu-prof-interval 500 v8_program.js >/dev/null
sed "s|$work|/var/www/app|g" v8/flat.cpuprofile >"$here/v8_flat.cpuprofile"
node "$here/v8_to_nested.js" v8/flat.cpuprofile "$here/v8_nested.cpuprofile" "$work"
node --cpu-prof --cpu-prof-dir=v8 --cpu-prof-name=hot_leaves.cpuprofile --cpu-prof-interval 100 \
  v8_hot_leaves_program.js >/dev/null
node "$here/v8_to_nested.js" v8/hot_leaves.cpuprofile "$here/v8_hot_leaves.cpuprofile" "$work"

ls -l "$here"/*.callgrind "$here"/*.annotate "$here"/*.serialized "$here"/*.cpuprofile
