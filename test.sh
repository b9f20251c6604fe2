#!/usr/bin/env bash
# Installs what is missing, builds the test tree with sanitizers and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
# clang-16: the lock-analysis tree below.
zel_install_deps clang-16

jobs=$(nproc)
# The user's own compiler cache (ccache's default place), so a fresh clone on a machine that has
# built before reuses it; set CCACHE_DIR to use another.
export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ccache}"
# Paths relative to the checkout, so a clone in another folder hits the same cache entries.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

# Concurrency-heavy units (bus, logger) under ThreadSanitizer first, in a tree of their own.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZEL_SANITIZE=thread
cmake --build build/tsan --target tsan_tests -j "$jobs"
(cd build/tsan && setarch "$(uname -m)" -R ctest -L tsan --output-on-failure -j "$jobs")

# What each mutex guards and which locks a function expects (foundation/mutex.h), checked by
# clang's -Wthread-safety at every access: the agent and its libraries, in a tree of their own.
CC=clang-16 CXX=clang++-16 cmake -S . -B build/tsa -G Ninja -DCMAKE_BUILD_TYPE= \
  -DZEL_THREAD_SAFETY=ON
cmake --build build/tsa --target zel-agent -j "$jobs"

# Everything under AddressSanitizer and UndefinedBehaviorSanitizer.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZEL_SANITIZE=address
cmake --build build/asan -j "$jobs"
cd build/asan
ctest --output-on-failure -j "$jobs" --timeout 300
