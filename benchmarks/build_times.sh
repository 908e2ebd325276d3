#!/usr/bin/env bash
# Times cold builds of one or more revisions side by side, so that a change to the layout or to
# the build can be judged by what it costs a developer and CI:
#   release   the whole tree in Release (tests, benchmarks and examples included);
#   run       what ./scripts/run builds: the application and its companion, in Release;
#   sanitize  what ./scripts/test builds: Debug with ASan and UBSan, warnings as errors, no
#             benchmarks.
# Every build starts from an empty build directory with the compiler cache turned off, and the
# builds run one after the other with the same job count, so the figures compare. It also reports
# the size of the example tool server (the Release build's), the smallest embedding of the MCP
# library.
#
# usage: benchmarks/build_times.sh [REVISION ...]      (default: HEAD)
#
# Each revision is checked out into a temporary worktree, so the working tree is left alone.
# Wall times of back-to-back cold builds vary by a few per cent; compare CPU times, and repeat a
# pair before trusting a small difference.
#
# Environment (defaults in brackets):
#   FW_BENCH_BUILDS   builds to time, of release, run and sanitize [release run sanitize]
#   FW_BENCH_JOBS     job count of every build [nproc]
#   FW_BENCH_CPUS     cores to pin every build to, as taskset -c takes them, e.g. 0,1 [all]
#   FW_BENCH_WORK     where worktrees and build directories go [$TMPDIR/frameweaver-build-times]
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
builds=${FW_BENCH_BUILDS:-release run sanitize}
jobs=${FW_BENCH_JOBS:-$(nproc)}
cpus=${FW_BENCH_CPUS:-}
work=${FW_BENCH_WORK:-${TMPDIR:-/tmp}/frameweaver-build-times}
revisions=("$@")
[ ${#revisions[@]} -gt 0 ] || revisions=(HEAD)

pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")
"$top/scripts/setup"
for tool in cmake ninja git /usr/bin/time ${cpus:+taskset}; do
    command -v "$tool" >/dev/null || { echo "build_times: $tool is missing." >&2; exit 1; }
done
# Sets the configure options and the targets of one kind of build (the same as the scripts that
# make it); fails for a kind it does not know.
settings_of() {
    case $1 in
        release) options=(-DCMAKE_BUILD_TYPE=Release); targets=() ;;
        run) options=(-DCMAKE_BUILD_TYPE=Release); targets=(--target Frameweaver frameweaver-mcp) ;;
        sanitize) options=(-DCMAKE_BUILD_TYPE=Debug -DFW_SANITIZE=ON -DFW_WERROR=ON
                           -DFW_BUILD_BENCHMARKS=OFF); targets=() ;;
        *) return 1 ;;
    esac
}
for kind in $builds; do
    settings_of "$kind" || {
        echo "build_times: \"$kind\" is not a build this script knows (release, run, sanitize)." >&2
        exit 1
    }
done

export CCACHE_DISABLE=1
mkdir -p "$work"

worktrees=()
cleanup() {
    for tree in "${worktrees[@]}"; do
        git -C "$top" worktree remove --force "$tree" >/dev/null 2>&1 || true
    done
}
trap cleanup EXIT

rows=()
for revision in "${revisions[@]}"; do
    commit=$(git -C "$top" rev-parse --short "$revision^{commit}")
    tree="$work/src-$commit"
    # A run that was killed leaves its worktree registered; prune it before adding it again.
    rm -rf "$tree"
    git -C "$top" worktree prune
    git -C "$top" worktree add --quiet --detach "$tree" "$commit"
    worktrees+=("$tree")
    for kind in $builds; do
        build="$work/build-$commit-$kind"
        rm -rf "$build"
        settings_of "$kind"
        cmake -S "$tree" -B "$build" -G Ninja "${options[@]}" >/dev/null
        log="$work/build-$commit-$kind.log"
        echo "build_times: $commit $kind ..." >&2
        if ! "${pin[@]}" /usr/bin/time -f "%e %U %S" -o "$log.time" \
                cmake --build "$build" -j "$jobs" "${targets[@]}" >"$log" 2>&1; then
            echo "build_times: the $kind build of $commit failed; its log is $log." >&2
            exit 1
        fi
        read -r wall user system <"$log.time"
        steps=$(grep -c '^\[' "$log" || true)
        cpu=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.0f", u + s }')
        size=-
        if [ "$kind" = release ]; then
            server=$(find "$build" -name mcp_example_tool_server -type f -perm -u+x | head -n 1)
            [ -n "$server" ] && size=$(stat -c %s "$server")
        fi
        rows+=("$(printf '%-10s %-9s %8.0f %8s %6s %12s' "$commit" "$kind" "$wall" "$cpu" "$steps" "$size")")
        rm -rf "$build"
    done
done

printf '%-10s %-9s %8s %8s %6s %12s\n' revision build "wall s" "CPU s" steps "server bytes"
printf '%s\n' "${rows[@]}"
echo "(cold, compiler cache off, -j $jobs${cpus:+, pinned to cores $cpus}; CPU = user + system;" \
     "server bytes = the Release example tool server)"
