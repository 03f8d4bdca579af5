package com.mervolant.agent.callee;

/**
 * Built-in interceptions of file stream reads and writes for the process probe.
 * The callbacks take the class and the stream; nothing is recorded yet.
 */
public final class PM12Callee {
    private PM12Callee() {
    }

    public static void __vyk_i_enter_writeIo(Class<?> c, Object stream) {
    }

    public static void __vyk_i_exit_writeIo(Class<?> c, Object stream) {
    }

    public static void __vyk_i_exception_writeIo(Throwable t, Class<?> c, Object stream) {
    }

    public static void __vyk_i_enter_writeBytesIo(Class<?> c, Object stream) {
    }

    /** The stream and the number of bytes written. */
    public static void __vyk_i_exit_writeBytesIo(Class<?> c, Object stream, int length) {
    }

    public static void __vyk_i_exception_writeBytesIo(Throwable t, Class<?> c, Object stream, int length) {
    }

    public static void __vyk_i_enter_writeArrayIo(Class<?> c, Object stream) {
    }

    /** The stream and the array written. */
    public static void __vyk_i_exit_writeArrayIo(Class<?> c, Object stream, Object data) {
    }

    public static void __vyk_i_exception_writeArrayIo(Throwable t, Class<?> c, Object stream, Object data) {
    }

    public static void __vyk_i_enter_readIo(Class<?> c, Object stream) {
    }

    /** The value read, the class and the stream. */
    public static void __vyk_i_exit_readIo(int value, Class<?> c, Object stream) {
    }

    public static void __vyk_i_exception_readIo(Throwable t, Class<?> c, Object stream) {
    }

    public static void __vyk_i_enter_readBytesIo(Class<?> c, Object stream) {
    }

    /** The number of bytes read, the class and the stream. */
    public static void __vyk_i_exit_readBytesIo(int count, Class<?> c, Object stream) {
    }

    public static void __vyk_i_exception_readBytesIo(Throwable t, Class<?> c, Object stream) {
    }
}
