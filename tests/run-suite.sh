#!/bin/sh
# Runs one GoogleTest suite of a test program:  run-suite.sh PROGRAM SUITE
# With VELMO_GTEST_REPORTS set to a folder, the suite's cases are reported there in
# SUITE.xml (a "/" of a typed suite's name becomes "_").
program=$1
suite=$2
if [ -n "${VELMO_GTEST_REPORTS:-}" ]; then
  exec "$program" "--gtest_filter=$suite.*" \
    "--gtest_output=xml:$VELMO_GTEST_REPORTS/$(printf '%s' "$suite" | tr / _).xml"
fi
exec "$program" "--gtest_filter=$suite.*"
