#!/usr/bin/env bash
# Runs the bundled sample program (samples/PrimeCounter.java) under the agent.
# By default the agent waits for a front end on port $MERVOLANT_PORT (8849):
# the test front end (tests/e2e/frontend_demo.py) connects, starts a sampling
# session with CPU recording, prints the class records it received and the
# agent's status; the program then runs, its VM is kept alive at the end, and
# the front end prints the top of the call tree and the top hot spots of the
# profile and disconnects.
# With --nowait as the first argument the agent does not wait and no front end
# connects. Builds the library and agent.jar with the default preset first
# when they are missing or out of date (in build/default, or
# $MERVOLANT_BUILD_DIR). Further arguments go to the program.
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

agent="$PWD/$build/lib/libmervolantti.so"
if [ "${1:-}" = --nowait ]; then
  shift
  exec "$JAVA_HOME/bin/java" "-agentpath:$agent=nowait" -cp "$classes" PrimeCounter "$@"
fi

port=${MERVOLANT_PORT:-8849}
"$JAVA_HOME/bin/java" "-agentpath:$agent=port=$port" -cp "$classes" PrimeCounter "$@" &
jvm=$!
status=0
python3 tests/e2e/frontend_demo.py --port "$port" --wait 60 || status=$?
if [ "$status" != 0 ]; then
  kill "$jvm" 2>/dev/null || true
fi
wait "$jvm" || status=$?
exit "$status"
