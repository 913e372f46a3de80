#!/bin/sh
# Smoke run of the editor: creates the sample database, starts the editor offscreen on it, and
# checks that it listed the sample's tables and closed with code 0.
# Usage: smoke.sh <qrneditor_sample> <qrneditor> <work folder>
set -e
sample="$1"; editor="$2"; work="$3"
rm -rf "$work"; mkdir -p "$work/config" "$work/runtime"; chmod 700 "$work/runtime"
db=$("$sample" "$work/data")
out=$(XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime" QRNEDITOR_SMOKE_EXIT=1 \
      "$editor" -platform offscreen "$db")
echo "$out"
echo "$out" | grep -q ': notes$'
echo "$out" | grep -q ': places$'
test -f "$work/config/Halvard Software/Quarnstore++ GUI Editor.ini"
