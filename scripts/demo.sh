#!/usr/bin/env bash
# Builds the programs in Release and runs the example compositing and panorama jobs (--large: the 100-megapixel out-of-core job).
#
#   scripts/demo.sh           the examples of examples/: writes examples/out/result.png (seamless),
#                             examples/out/naive.png (the photos cut along the seam) and
#                             examples/out/side_by_side.png (the two next to each other); then
#                             blends the six TIFF layers of examples/panorama into the 16-bit
#                             examples/out/panorama.tif, with the layers cut along its seams in
#                             examples/out/panorama_cut.png and both in panorama_preview.png
#   scripts/demo.sh --large   256 re-exposed shots of one big scene joined into a 12800 x 8320
#                             composite, solved out-of-core with --progress; prints the time and
#                             the peak memory of both programs
#
# Missing Debian packages are installed when run as root on a system with apt-get; otherwise the
# script names them and stops. Running it again rebuilds what changed and overwrites the outputs.
# Environment: BUILD_DIR (default build/), JOBS (parallel build jobs, default: all cores),
# LARGE_DIR (scratch folder of the large job, default examples/out/large).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

large=0
for arg in "$@"; do
  case $arg in
    --large) large=1 ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo.sh: unknown argument '$arg' (use --large or --help)" >&2; exit 2 ;;
  esac
done

# ---- what the build and the scripts need ---------------------------------------------------
"$root/scripts/install_deps.sh"

# The Python that has PIL (a Python of one's own may come first on PATH without it).
python=
for candidate in /usr/bin/python3 python3; do
  if command -v "$candidate" >/dev/null 2>&1 && "$candidate" -c 'import PIL' 2>/dev/null; then
    python=$candidate
    break
  fi
done
if [ -z "$python" ]; then
  echo "demo.sh: no python3 with PIL found (Debian package python3-pil)" >&2
  exit 1
fi

# ---- build ----------------------------------------------------------------------------------
echo "== building relumine, patchmeld and layermeld (Release) in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$jobs" --target relumine patchmeld layermeld
relumine=$build/relumine/relumine
patchmeld=$build/patchmeld/patchmeld
layermeld=$build/layermeld/layermeld

# Prints "r g b" from the "Average: r g b" line of a patchmeld log, as the mean of the W x H image:
# patchmeld's mean also counts the column and the row that it adds on the right and at the
# bottom, where the composite is black.
image_average() {
  awk -v w="$2" -v h="$3" '/^Average:/ { s = (w + 1) * (h + 1) / (w * h);
                                        printf "%.6f %.6f %.6f\n", $2 * s, $3 * s, $4 * s }' "$1" | tail -n 1
}

# Prints "W H" from the "Input Size: W x H" line of a patchmeld log.
input_size() {
  awk '/^Input Size:/ { print $3, $5 }' "$1" | tail -n 1
}

require_file() {
  if [ ! -s "$1" ]; then
    echo "demo.sh: $2 did not write $1" >&2
    exit 1
  fi
}

# ---- the example ----------------------------------------------------------------------------
if [ $large -eq 0 ]; then
  examples=$root/examples
  out=$examples/out
  mkdir -p "$out"
  cd "$examples"   # the image list names its files relative to examples/

  echo "== patchmeld: gradients of coffee.png and coffee_dim.png joined along the seam of labels.png"
  "$patchmeld" --in images.txt --positions positions.txt --labels labels.png --lScale 255 \
               --outX out/x.float --outY out/y.float | tee out/patchmeld.log
  require_file out/x.float patchmeld
  read -r width height < <(input_size out/patchmeld.log)
  read -r red green blue < <(image_average out/patchmeld.log "$width" "$height")

  echo "== relumine: integrating the gradients into a ${width} x ${height} image of mean colour $red $green $blue"
  rm -f out/result.png
  "$relumine" --inX out/x.float --inY out/y.float --out out/result.png \
              --width "$width" --height "$height" --average "$red" "$green" "$blue" | tee out/relumine.log
  require_file out/result.png relumine

  "$python" "$root/scripts/example_views.py" --in images.txt --positions positions.txt \
            --labels labels.png --lScale 255 --result out/result.png \
            --naive out/naive.png --sideBySide out/side_by_side.png

  echo
  echo "seamless result:         $out/result.png"
  echo "cut along the seam:      $out/naive.png"
  echo "the two side by side:    $out/side_by_side.png"
  echo "(gradient files, logs:   $out/x.float, $out/y.float, $out/patchmeld.log, $out/relumine.log)"

  # The layers are stitcher-style TIFFs (16-bit RGBA, cropped to the shot): their place on the
  # canvas and the canvas size are in their tags, so no position list is needed. The PNG copies
  # beside them, with panorama/positions.txt, are for the preview.
  echo
  echo "== layermeld: the six re-exposed, tinted layers of panorama/ blended in one command"
  rm -f out/panorama.tif out/panorama.png out/panorama_seams.png
  "$layermeld" -o out/panorama.tif --save-seams out/panorama_seams.png panorama/layer?.tif | tee out/layermeld.log
  require_file out/panorama.tif layermeld
  convert out/panorama.tif -depth 8 out/panorama.png
  "$python" "$root/scripts/panorama_views.py" --positions panorama/positions.txt --seams out/panorama_seams.png \
            --result out/panorama.png --plain out/panorama_cut.png --sideBySide out/panorama_preview.png \
            panorama/layer?.png

  echo
  echo "blended panorama:        $out/panorama.tif (16-bit RGBA; 8-bit copy $out/panorama.png)"
  echo "cut along its seams:     $out/panorama_cut.png"
  echo "the two side by side:    $out/panorama_preview.png"
  echo "(seams, log:             $out/panorama_seams.png, $out/layermeld.log)"
  exit 0
fi

# ---- the large out-of-core job --------------------------------------------------------------
dir=${LARGE_DIR:-$root/examples/out/large}
mkdir -p "$dir/inputs" "$dir/scratch"
dir=$(cd "$dir" && pwd)

# Half-float gradients hold the differences of 8-bit photos exactly: 2 x 6 bytes a pixel; the
# solver's half-float scratch files take up to about 17 bytes a pixel, the shots and the output
# PNG a few hundred MB more.
needed_kb=$((5 * 1024 * 1024))
free_kb=$(df -Pk "$dir" | awk 'NR == 2 { print $4 }')
if [ "$free_kb" -lt "$needed_kb" ]; then
  echo "demo.sh: the large job needs about 5 GB free in $dir, there are $((free_kb / 1024)) MB" >&2
  echo "(set LARGE_DIR to a folder on a bigger disk)" >&2
  exit 1
fi

echo "== making the inputs in $dir/inputs"
"$python" "$root/scripts/large_demo.py" inputs --out "$dir/inputs" | tee "$dir/inputs.log"
read -r width height < <(tail -n 1 "$dir/inputs.log")
pixels=$((width * height))

# Runs a program under /usr/bin/time, its standard output shown and copied into a log;
# afterwards $elapsed and $peak_mb hold its wall-clock time and its peak resident memory.
timed() {
  local name=$1
  shift
  /usr/bin/time -v -o "$dir/$name.time" "$@" | tee "$dir/$name.log"
  elapsed=$(awk -F': ' '/Elapsed \(wall clock\)/ { print $2 }' "$dir/$name.time")
  peak_mb=$(awk -F': ' '/Maximum resident set size/ { printf "%d", $2 / 1024 }' "$dir/$name.time")
}

echo "== patchmeld: ${width} x ${height} composite of $(wc -l < "$dir/inputs/images.txt") placed shots"
rm -f "$dir/x.half" "$dir/y.half"
timed patchmeld "$patchmeld" --in "$dir/inputs/images.txt" --positions "$dir/inputs/positions.txt" \
      --labels "$dir/inputs/labels.png" --outX "$dir/x.half" --outY "$dir/y.half" --progress
require_file "$dir/x.half" patchmeld
patchmeld_time=$elapsed
patchmeld_peak=$peak_mb
read -r red green blue < <(image_average "$dir/patchmeld.log" "$width" "$height")

echo "== relumine: out-of-core solve, scratch files in $dir/scratch"
rm -f "$dir/result.png"
timed relumine "$relumine" --inX "$dir/x.half" --inY "$dir/y.half" --out "$dir/result.png" \
      --width "$width" --height "$height" --average "$red" "$green" "$blue" \
      --temp "$dir/scratch" --progress
require_file "$dir/result.png" relumine
relumine_time=$elapsed
relumine_peak=$peak_mb
rm -f "$dir/x.half" "$dir/y.half"

echo "== a 1/16 scale view of the cut shots and the result"
"$python" "$root/scripts/large_demo.py" preview --out "$dir/inputs" --result "$dir/result.png" \
          --sideBySide "$dir/side_by_side_preview.png"

echo
echo "composite:            ${width} x ${height} = $((pixels / 1000000)) million pixels"
echo "as 8-bit RGB:         $((pixels * 3 / 1048576)) MB; as float RGB: $((pixels * 12 / 1048576)) MB"
echo "patchmeld:            $patchmeld_time (wall clock), peak memory $patchmeld_peak MB"
echo "relumine:             $relumine_time (wall clock), peak memory $relumine_peak MB"
echo "result:               $dir/result.png ($(($(stat -c %s "$dir/result.png") / 1048576)) MB)"
echo "preview:              $dir/side_by_side_preview.png"
echo "inputs and logs:      $dir/inputs, $dir/patchmeld.log, $dir/relumine.log"
