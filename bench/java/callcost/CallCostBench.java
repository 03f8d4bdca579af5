package callcost;

import com.mervolant.agent.InstrumentationCallee;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CyclicBarrier;

/**
 * The cost of one instrumented call as the Java half sees it: a loop calls an
 * empty method whose body calls the agent's entry and exit natives, against
 * the same loop calling an empty method whose body calls two empty natives of
 * a test library with the same signatures. Both sides run interleaved in one
 * JVM, after an equal time-based warm-up, at fan-out 1 (one method id) and
 * 100 (100 method ids in turn, 100 children under one node) and with 1 and 8
 * threads; printed are ns per call (min and median over the rounds) of both
 * sides, their difference and their ratio.
 *
 * Arguments: rounds, calls per thread and round, warm-up seconds.
 */
public final class CallCostBench {
    static volatile long sink;

    static void agentCall(int id) {
        InstrumentationCallee.enterMethod(id, 0, true, 0L, false);
        InstrumentationCallee.exitMethod(id, 0L);
    }

    static void bareCall(int id) {
        BareNatives.enterMethod(id, 0, true, 0L, false);
        BareNatives.exitMethod(id, 0L);
    }

    // A chain of distinct methods below the first agent call: the agent's
    // first capture of the stack registers a method record for each, so the
    // ids 2 to 121 exist.
    static void d0() {
        d1();
    }

    static void d1() {
        d2();
    }

    static void d2() {
        d3();
    }

    static void d3() {
        d4();
    }

    static void d4() {
        d5();
    }

    static void d5() {
        d6();
    }

    static void d6() {
        d7();
    }

    static void d7() {
        d8();
    }

    static void d8() {
        d9();
    }

    static void d9() {
        d10();
    }

    static void d10() {
        d11();
    }

    static void d11() {
        d12();
    }

    static void d12() {
        d13();
    }

    static void d13() {
        d14();
    }

    static void d14() {
        d15();
    }

    static void d15() {
        d16();
    }

    static void d16() {
        d17();
    }

    static void d17() {
        d18();
    }

    static void d18() {
        d19();
    }

    static void d19() {
        d20();
    }

    static void d20() {
        d21();
    }

    static void d21() {
        d22();
    }

    static void d22() {
        d23();
    }

    static void d23() {
        d24();
    }

    static void d24() {
        d25();
    }

    static void d25() {
        d26();
    }

    static void d26() {
        d27();
    }

    static void d27() {
        d28();
    }

    static void d28() {
        d29();
    }

    static void d29() {
        d30();
    }

    static void d30() {
        d31();
    }

    static void d31() {
        d32();
    }

    static void d32() {
        d33();
    }

    static void d33() {
        d34();
    }

    static void d34() {
        d35();
    }

    static void d35() {
        d36();
    }

    static void d36() {
        d37();
    }

    static void d37() {
        d38();
    }

    static void d38() {
        d39();
    }

    static void d39() {
        d40();
    }

    static void d40() {
        d41();
    }

    static void d41() {
        d42();
    }

    static void d42() {
        d43();
    }

    static void d43() {
        d44();
    }

    static void d44() {
        d45();
    }

    static void d45() {
        d46();
    }

    static void d46() {
        d47();
    }

    static void d47() {
        d48();
    }

    static void d48() {
        d49();
    }

    static void d49() {
        d50();
    }

    static void d50() {
        d51();
    }

    static void d51() {
        d52();
    }

    static void d52() {
        d53();
    }

    static void d53() {
        d54();
    }

    static void d54() {
        d55();
    }

    static void d55() {
        d56();
    }

    static void d56() {
        d57();
    }

    static void d57() {
        d58();
    }

    static void d58() {
        d59();
    }

    static void d59() {
        d60();
    }

    static void d60() {
        d61();
    }

    static void d61() {
        d62();
    }

    static void d62() {
        d63();
    }

    static void d63() {
        d64();
    }

    static void d64() {
        d65();
    }

    static void d65() {
        d66();
    }

    static void d66() {
        d67();
    }

    static void d67() {
        d68();
    }

    static void d68() {
        d69();
    }

    static void d69() {
        d70();
    }

    static void d70() {
        d71();
    }

    static void d71() {
        d72();
    }

    static void d72() {
        d73();
    }

    static void d73() {
        d74();
    }

    static void d74() {
        d75();
    }

    static void d75() {
        d76();
    }

    static void d76() {
        d77();
    }

    static void d77() {
        d78();
    }

    static void d78() {
        d79();
    }

    static void d79() {
        d80();
    }

    static void d80() {
        d81();
    }

    static void d81() {
        d82();
    }

    static void d82() {
        d83();
    }

    static void d83() {
        d84();
    }

    static void d84() {
        d85();
    }

    static void d85() {
        d86();
    }

    static void d86() {
        d87();
    }

    static void d87() {
        d88();
    }

    static void d88() {
        d89();
    }

    static void d89() {
        d90();
    }

    static void d90() {
        d91();
    }

    static void d91() {
        d92();
    }

    static void d92() {
        d93();
    }

    static void d93() {
        d94();
    }

    static void d94() {
        d95();
    }

    static void d95() {
        d96();
    }

    static void d96() {
        d97();
    }

    static void d97() {
        d98();
    }

    static void d98() {
        d99();
    }

    static void d99() {
        d100();
    }

    static void d100() {
        d101();
    }

    static void d101() {
        d102();
    }

    static void d102() {
        d103();
    }

    static void d103() {
        d104();
    }

    static void d104() {
        d105();
    }

    static void d105() {
        d106();
    }

    static void d106() {
        d107();
    }

    static void d107() {
        d108();
    }

    static void d108() {
        d109();
    }

    static void d109() {
        d110();
    }

    static void d110() {
        d111();
    }

    static void d111() {
        d112();
    }

    static void d112() {
        d113();
    }

    static void d113() {
        d114();
    }

    static void d114() {
        d115();
    }

    static void d115() {
        d116();
    }

    static void d116() {
        d117();
    }

    static void d117() {
        d118();
    }

    static void d118() {
        d119();
    }

    static void d119() {
        InstrumentationCallee.enterMethod(2, 0, true, 0L, false);
    }

    static void loop(boolean agent, int fanOut, long calls) {
        int id = 0;
        for (long i = 0; i < calls; i++) {
            int methodId = 2 + id;
            if (agent) {
                agentCall(methodId);
            } else {
                bareCall(methodId);
            }
            if (++id == fanOut) {
                id = 0;
            }
        }
    }

    /** Nanoseconds per call per thread of one round of `threads` threads. */
    static double round(boolean agent, int fanOut, int threads, long calls) throws Exception {
        CyclicBarrier start = new CyclicBarrier(threads + 1);
        CyclicBarrier end = new CyclicBarrier(threads + 1);
        List<Thread> list = new ArrayList<>();
        for (int t = 0; t < threads; t++) {
            Thread th = new Thread(() -> {
                try {
                    start.await();
                    loop(agent, fanOut, calls);
                    end.await();
                } catch (Exception e) {
                    throw new RuntimeException(e);
                }
            }, "bench-" + t);
            list.add(th);
            th.start();
        }
        start.await();
        long t0 = System.nanoTime();
        end.await();
        long elapsed = System.nanoTime() - t0;
        for (Thread th : list) {
            th.join();
        }
        return (double) elapsed / calls;
    }

    static double median(double[] v) {
        double[] s = v.clone();
        Arrays.sort(s);
        int n = s.length;
        return n % 2 == 1 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
    }

    static double min(double[] v) {
        return Arrays.stream(v).min().orElse(0);
    }

    public static void main(String[] args) throws Exception {
        int rounds = args.length > 0 ? Integer.parseInt(args[0]) : 7;
        long calls = args.length > 1 ? Long.parseLong(args[1]) : 2_000_000L;
        double warmUp = args.length > 2 ? Double.parseDouble(args[2]) : 2.0;
        System.loadLibrary("mv_bench_natives");
        d0();
        InstrumentationCallee.exitMethod(2, 0L);

        System.out.println("both sides: a loop calls an empty method whose body makes two JNI calls "
                + "(agent: enterMethod and exitMethod of the agent; bare: two empty natives, same signatures)");
        for (int threads : new int[] {1, 8}) {
            for (int fanOut : new int[] {1, 100}) {
                long warmEnd = System.nanoTime() + (long) (warmUp * 1e9);
                while (System.nanoTime() < warmEnd) {
                    round(true, fanOut, threads, calls / 10);
                    round(false, fanOut, threads, calls / 10);
                }
                double[] agent = new double[rounds];
                double[] bare = new double[rounds];
                for (int r = 0; r < rounds; r++) {
                    if (r % 2 == 0) {
                        agent[r] = round(true, fanOut, threads, calls);
                        bare[r] = round(false, fanOut, threads, calls);
                    } else {
                        bare[r] = round(false, fanOut, threads, calls);
                        agent[r] = round(true, fanOut, threads, calls);
                    }
                }
                System.out.printf("threads %d fan-out %3d: agent min %6.1f median %6.1f ns/call | bare min %6.1f "
                        + "median %6.1f ns/call | difference min %6.1f median %6.1f ns | ratio min %.2f median %.2f%n",
                        threads, fanOut, min(agent), median(agent), min(bare), median(bare),
                        min(agent) - min(bare), median(agent) - median(bare), min(agent) / min(bare),
                        median(agent) / median(bare));
            }
        }
    }
}
