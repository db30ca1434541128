#!/usr/bin/env bash
# The main job: shows the built agent's version and its resolved configuration.
set -euo pipefail
build=${1:-build/dev}
bin="$build/src/cli/tarvo-edge-agent"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$bin" version
TARVO_EDGE_AGENT_CONFIG="$tmp/config.json" "$bin" config
