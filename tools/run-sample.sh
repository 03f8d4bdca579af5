#!/usr/bin/env bash
# Runs the bundled sample program (samples/PrimeCounter.java) under the agent
# with `nowait`, so the agent's start-up lines and the program's own output
# show. Builds the library and agent.jar with the default preset first when
# they are missing or out of date (in build/default, or $MERVOLANT_BUILD_DIR).
# Extra arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."

export JAVA_HOME=${JAVA_HOME:-/usr/lib/jvm/java-17-openjdk-amd64}
build=${MERVOLANT_BUILD_DIR:-build/default}

log=$(mktemp)
trap 'rm -f "$log"' EXIT
if [ ! -f "$build/build.ninja" ]; then
  cmake --preset default -B "$build" >"$log" 2>&1 || { cat "$log"; exit 1; }
fi
cmake --build "$build" --target mervolantti agent_jar >"$log" 2>&1 || { cat "$log"; exit 1; }

classes="$build/samples"
mkdir -p "$classes"
if [ ! -f "$classes/PrimeCounter.class" ] || [ samples/PrimeCounter.java -nt "$classes/PrimeCounter.class" ]; then
  "$JAVA_HOME/bin/javac" -d "$classes" samples/PrimeCounter.java
fi

"$JAVA_HOME/bin/java" "-agentpath:$PWD/$build/lib/libmervolantti.so=nowait" -cp "$classes" PrimeCounter "$@"
