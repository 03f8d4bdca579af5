package com.mervolant.agent.java.comm;

/** Stands in for the agent's Java-side writer type in the unit tests. */
public class JavaDataWriter {
}
