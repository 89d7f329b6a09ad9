#!/usr/bin/env bash
# Builds the fuzz targets with clang in a build folder of their own and runs each for a bounded time:
#   run_fuzz.sh SOURCE_DIR BUILD_DIR [SECONDS]
set -euo pipefail
src="$1"
out="$2"
seconds="${3:-60}"
cxx=$(command -v clang++ || command -v clang++-14 || true)
cc=$(command -v clang || command -v clang-14 || true)
if [ -z "$cxx" ] || [ -z "$cc" ]; then
    echo "clang fehlt (Pakete clang und libclang-rt-14-dev, scripts/setup.sh)" >&2
    exit 1
fi
if [ ! -f "$out/build.ninja" ]; then
    cmake -S "$src" -B "$out" -G Ninja -DVYX_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >"$out.configure.log" 2>&1 ||
        { cat "$out.configure.log" >&2; exit 1; }
fi
cmake --build "$out" --target tz_fuzz

# New inputs go to the corpus in the build folder; the seeds in the source tree stay as they are.
corpus="$out/corpus/tz"
mkdir -p "$corpus" "$out/artifacts"
"$out/tests/fuzz/tz_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -dict="$src/tests/fuzz/tz.dict" -artifact_prefix="$out/artifacts/" -print_final_stats=1 \
    "$corpus" "$src/tests/fuzz/corpus/tz"
