#!/usr/bin/env bash
# patchmeld beside ImageMagick decoding the same inputs, in the same run.
#
# The job: four overlapping 4352 x 4352 photos (8-bit PNG with grain, bench/patchmeld_inputs.py)
# laid 2 x 2 on an 8192 x 8192 label image (67 Mpx; the composite with its padding is 8193 x 8193).
# Each round decodes every input with ImageMagick (`convert photo.png -depth 8 rgb:/dev/null`, the
# grey label image to gray:) and runs patchmeld once per gradient sample type; the medians over the
# rounds are compared. Also measured in each round, as the disk's floor for the output: dd writing
# the bytes of both gradient files of each type in one stream with direct I/O. The machine is
# shared: its load average is printed at the start of every round.
#
# Usage: bench/patchmeld_vs_decode.sh [build directory [work directory on local disk]]
# PATCHMELD_BENCH_ROUNDS (default 3), PATCHMELD_BENCH_TYPES (default "half float") and
# PATCHMELD_BENCH_SIDE (photo side, default 4352) change the run; PATCHMELD_BENCH_OUTPUT names the
# directory the gradient files (and dd's probe) go to, the work directory by default: a directory
# in memory (/dev/shm) shows what patchmeld needs apart from the disk. PATCHMELD_BENCH_BASELINE
# names another patchmeld binary (an earlier build, say) run beside it in every round. Needs ImageMagick (Debian
# imagemagick) and Python 3 with PIL (python3-pil). The inputs take about 25 s to make; a work
# directory given by the caller keeps them for the next run (they are remade when missing), one
# made here is removed at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
rounds=${PATCHMELD_BENCH_ROUNDS:-3}
types=${PATCHMELD_BENCH_TYPES:-half float}
side=${PATCHMELD_BENCH_SIDE:-4352}
if [[ -n ${2:-} ]]; then
  work=$(mkdir -p "$2" && cd "$2" && pwd)
  mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/patchmeld-bench.XXXXXX")
  removeWork=1
fi

output=$(cd "${PATCHMELD_BENCH_OUTPUT:-$work}" && pwd)
trap 'rm -f "$output"/patchmeld_bench_[xy].* "$output"/patchmeld_bench_dd; [[ -z ${removeWork:-} ]] || rm -rf "$work"' EXIT
cmake --build "$build" --target patchmeld -j4 >/dev/null
patchmeld=$build/patchmeld/patchmeld
command -v convert >/dev/null || { echo "ImageMagick's convert is needed (Debian imagemagick)" >&2; exit 1; }

inputs=$work/inputs_$side
if [[ ! -s $inputs/labels.png ]]; then
  /usr/bin/python3 "$here/bench/patchmeld_inputs.py" "$inputs" --side "$side" >/dev/null
fi
photos=("$inputs"/photo?.png)
read -r width height < <(/usr/bin/python3 -c "import struct; f = open('$inputs/labels.png', 'rb'); f.read(16); print(*struct.unpack('>II', f.read(8)))")

# Debian's ImageMagick policy caps its pixel cache at 256 MiB of memory, which a 67 Mpx image at 16
# bits per sample exceeds (it then fails to decode the label image at all): this run's policy
# allows what the images need.
export MAGICK_CONFIGURE_PATH=$work/magick
mkdir -p "$MAGICK_CONFIGURE_PATH"
cat >"$MAGICK_CONFIGURE_PATH/policy.xml" <<'EOF'
<policymap>
  <policy domain="resource" name="memory" value="4GiB"/>
  <policy domain="resource" name="map" value="8GiB"/>
  <policy domain="resource" name="area" value="1GP"/>
  <policy domain="resource" name="disk" value="16GiB"/>
</policymap>
EOF

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# Bytes of one gradient file of the padded composite: (W + 1) * (H + 1) pixels of three samples.
sample_bytes() { case $1 in int16 | half) echo 2 ;; int | float) echo 4 ;; double) echo 8 ;; esac; }

echo "outputs in $output ($(df --output=fstype "$output" | tail -1))"
echo "patchmeld on $((width + 1)) x $((height + 1)) ($(awk -v w="$width" -v h="$height" 'BEGIN { printf "%.1f", (w + 1) * (h + 1) / 1e6 }') Mpx), ${#photos[@]} photos of $side x $side, $(nproc) processors"
declare -A times
for ((round = 1; round <= rounds; round++)); do
  echo "round $round: load average $(cut -d' ' -f1-3 /proc/loadavg)"
  decodePhotos=0
  for photo in "${photos[@]}"; do
    start=$(now)
    convert "$photo" -depth 8 rgb:/dev/null
    decodePhotos=$(awk -v s="$decodePhotos" -v t="$(seconds "$start" "$(now)")" 'BEGIN { print s + t }')
  done
  start=$(now)
  convert "$inputs/labels.png" -depth 8 gray:/dev/null
  decodeLabels=$(seconds "$start" "$(now)")
  times[photos]+="$decodePhotos "
  times[labels]+="$decodeLabels "
  line="  ImageMagick decode: photos ${decodePhotos} s, labels ${decodeLabels} s;"
  for type in $types; do
    for program in patchmeld ${PATCHMELD_BENCH_BASELINE:+baseline}; do
      binary=$patchmeld
      [[ $program == baseline ]] && binary=$PATCHMELD_BENCH_BASELINE
      start=$(now)
      (cd "$inputs" && "$binary" --in images.txt --positions positions.txt --labels labels.png \
        --outX "$output/patchmeld_bench_x.$type" --outY "$output/patchmeld_bench_y.$type" >/dev/null)
      elapsed=$(seconds "$start" "$(now)")
      times[${program}_$type]+="$elapsed "
      line+=" $program $type ${elapsed} s;"
    done
    bytes=$(($(stat -c %s "$output/patchmeld_bench_x.$type") + $(stat -c %s "$output/patchmeld_bench_y.$type")))
    rm -f "$output/patchmeld_bench_x.$type" "$output/patchmeld_bench_y.$type"
    start=$(now)
    # Direct I/O where the file system has it (tmpfs has not: there dd writes to memory).
    dd if=/dev/zero of="$output/patchmeld_bench_dd" bs=4M count=$(((bytes + 4194303) / 4194304)) oflag=direct \
      status=none 2>/dev/null || dd if=/dev/zero of="$output/patchmeld_bench_dd" bs=4M \
      count=$(((bytes + 4194303) / 4194304)) status=none
    ddTime=$(seconds "$start" "$(now)")
    rm -f "$output/patchmeld_bench_dd"
    times[dd_$type]+="$ddTime "
    line+=" dd writing its $((bytes / 1000000)) MB ${ddTime} s;"
  done
  echo "$line"
done

# shellcheck disable=SC2086
photoMedian=$(median ${times[photos]})
# shellcheck disable=SC2086
labelMedian=$(median ${times[labels]})
allMedian=$(awk -v a="$photoMedian" -v b="$labelMedian" 'BEGIN { print a + b }')
echo "medians of $rounds rounds, load average now $(cut -d' ' -f1-3 /proc/loadavg):"
printf '  ImageMagick decode: photos %.2f s, labels %.2f s, all inputs %.2f s\n' "$photoMedian" "$labelMedian" "$allMedian"
for type in $types; do
  # shellcheck disable=SC2086
  d=$(median ${times[dd_$type]})
  for program in patchmeld ${PATCHMELD_BENCH_BASELINE:+baseline}; do
    # shellcheck disable=SC2086
    t=$(median ${times[${program}_$type]})
    printf '  %-9s %-6s %6.2f s = %.2fx the decode of all inputs, %.2fx that of the photos (dd writing its output: %.2f s)\n' \
      "$program" "$type" "$t" "$(awk -v a="$t" -v b="$allMedian" 'BEGIN { print a / b }')" \
      "$(awk -v a="$t" -v b="$photoMedian" 'BEGIN { print a / b }')" "$d"
  done
done
