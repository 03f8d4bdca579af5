package com.mervolant.test;

/** One field of every primitive type, instance and static. */
public class FieldValues {
    public boolean z = true;
    public byte b = (byte) 0x81;
    public char c = '\u20ac';
    public short s = (short) -2;
    public int i = 0x01020304;
    public long j = 0x0102030405060708L;
    public float f = Float.intBitsToFloat(0x7fa00001);
    public double d = 1.5;
    public Object ref = "x";

    public static boolean sz = false;
    public static byte sb = 7;
    public static char sc = 'A';
    public static short ss = 300;
    public static int si = -1;
    public static long sj = Long.MIN_VALUE;
    public static float sf = -0.0f;
    public static double sd = Double.longBitsToDouble(0x7ff0000000000123L);
}
