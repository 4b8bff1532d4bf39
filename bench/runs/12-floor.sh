#!/usr/bin/env bash
# The floor under the 64 MB requests: bench/copy_floor on the dense and the
# sparse document, the cost of reading each with read(2) as cat does, and of
# reading, translating (CP1250 to ISO-8859-2) or encoding (to UTF-8) and
# writing it, in one process that does nothing else, from the file and from
# a copy in memory. TESSALINE_BENCH_FLOOR_ROUNDS sets the rounds (40). Run by
# scripts/bench, which sets BUILD, LARGE and SPARSE.
set -euo pipefail
for doc in "$LARGE" "$SPARSE"; do
  echo "$(basename "$doc"), the median of ${TESSALINE_BENCH_FLOOR_ROUNDS:-40} rounds:"
  "$BUILD/bench/copy_floor" "$doc" "${TESSALINE_BENCH_FLOOR_ROUNDS:-40}"
done
