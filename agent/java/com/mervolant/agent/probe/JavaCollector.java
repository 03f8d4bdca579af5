package com.mervolant.agent.probe;

/**
 * The collector object that the agent's reply writers carry and hand back to
 * every probe call, so that data of one reply is gathered in one place.
 */
public final class JavaCollector {
    JavaCollector() {
    }
}
